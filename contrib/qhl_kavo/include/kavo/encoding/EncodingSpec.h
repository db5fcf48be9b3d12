#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavo {

// One parsed encoding specification: a codec name and its arguments, as in
// "z", "z:9", "z:{9,lz4hc}", "b:{1M*=z,*=n}". Arguments are trimmed and may
// themselves be specifications with lists.
struct EncodingSpec {
  std::string codec;
  std::vector<std::string> args;

  // Brace lists nest at most this deep.
  static constexpr int kMaxDepth = 16;

  // False for text that does not follow the grammar.
  static bool Parse(const std::string& text, EncodingSpec* out);
};

// One "size=spec" argument of a block list.
struct BlockArgument {
  uint64_t size = 0;   // 0 with openSize
  uint64_t count = 1;  // 0 with openCount
  bool openSize = false;
  bool openCount = false;
  std::string spec;
};

enum class BlockArgumentError { kNone, kNoEquals, kParse, kSize };
BlockArgumentError ParseBlockArgument(const std::string& text, BlockArgument* out);

}  // namespace kavo
