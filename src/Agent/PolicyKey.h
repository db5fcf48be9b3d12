#pragma once

#include <cstdint>
#include <string>

namespace Agent {

// The key of a policy and of a game resource: texts that differ only in
// letter case are one key, since keys compare by the case-blind hash alone.
struct PolicyKey {
  explicit PolicyKey(std::string text);

  uint64_t hash = 0;
  std::string text;

  bool operator==(const PolicyKey& other) const { return hash == other.hash; }
  bool operator<(const PolicyKey& other) const { return hash < other.hash; }
};

}  // namespace Agent
