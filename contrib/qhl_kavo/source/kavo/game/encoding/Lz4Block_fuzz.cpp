// The bounded LZ4 block decoder and the LZ4 stream decoder over arbitrary input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <lz4.h>

#include "kavo/encoding/Decompressor.h"
#include "kavo/game/encoding/Lz4Block.h"
#include "kavo/game/encoding/testsupport/QuietLogs.h"

using namespace kavo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::testing::QuietEncodingLogs();
  if (size < 4) return 0;
  size_t expected = (size_t(data[0]) << 8 | data[1]) + 1;
  size_t dictLength = data[2] * 64u;
  data += 3;
  size -= 3;

  // Exact-size heap buffers so that any stray access is caught.
  std::vector<uint8_t> src(data, data + size);
  std::vector<uint8_t> dict(dictLength, 0xAB);
  std::vector<uint8_t> dst(expected);
  size_t consumed = 0;
  int r = encoding::Lz4DecodeBlock(src.data(), src.size(), dst.data(), expected, dst.size(),
                                   dict.empty() ? nullptr : dict.data(), dict.size(), &consumed);
  if (r >= 0 && (size_t(r) > expected || consumed > size)) __builtin_trap();

  // The same history laid out right before the output, as the stream decoder
  // keeps it, with room to spare so that the wide copies run: the answer and
  // the bytes must not change.
  constexpr size_t kRoom = 64;
  std::vector<uint8_t> joined(dictLength + expected + kRoom, 0xAB);
  size_t joinedConsumed = 0;
  int j = encoding::Lz4DecodeBlock(src.data(), src.size(), joined.data() + dictLength, expected, expected + kRoom,
                                   dictLength ? joined.data() : nullptr, dictLength, &joinedConsumed);
  if (j != r || joinedConsumed != consumed) __builtin_trap();
  if (r > 0 && !std::equal(dst.begin(), dst.begin() + r, joined.begin() + long(dictLength))) __builtin_trap();

  // A whole block that liblz4 also decodes must come out the same.
  if (r == int(expected) && consumed == size) {
    std::vector<char> theirs(expected);
    const int t =
        LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(src.data()), theirs.data(), int(size),
                                      int(expected), reinterpret_cast<const char*>(dict.data()), int(dict.size()));
    if (t == r && std::memcmp(theirs.data(), dst.data(), expected) != 0) __builtin_trap();
  }

  Decompressor* d = AcquireDecompressor(kDecompressLz4);
  std::vector<uint8_t> out(4096);
  size_t pos = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    size_t in = std::min<size_t>(size - pos, 97), room = out.size();
    Error e = Decompress(d, data + pos, &in, out.data(), &room, pos + in == size ? kDecompressEndOfInput : 0);
    pos += in;
    if (e != E_SUCCESS || (in == 0 && room == 0)) break;
  }
  ReleaseDecompressor(d);
  return 0;
}
