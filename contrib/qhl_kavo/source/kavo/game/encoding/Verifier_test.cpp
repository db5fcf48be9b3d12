/*
 * Checks that damage is reported with the right spans, whatever the size of the pieces fed.
 * VerifyAll drives a Verifier over a stored object and gathers the spans, the first other error
 * and the done flag into a Report. The tests flip bits in objects made by the builder and compare
 * the spans with offsets worked out from the layout.
 */
#include "kavo/encoding/Verifier.h"

#include <gtest/gtest.h>

#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo {
namespace {

using testing::Block;
using testing::Bytes;

struct Report {
  Error last = E_SUCCESS;
  std::vector<FileSpan> bad;
  bool done = false;
};

Report VerifyAll(const Bytes& stored, Key ekey, size_t chunk) {
  encoding::SetLogObserverForTesting([](int, const char*, const std::string&) {});
  Verifier v;
  Report r;
  EXPECT_EQ(E_SUCCESS, v.SetEKey(ekey, stored.size(), Decoder::kNoSize));
  size_t pos = 0;
  // The bound turns a verifier that stops advancing into a failed expectation instead of a hang.
  for (int guard = 0; guard < 100000 && !r.done; ++guard) {
    size_t n = std::min(chunk, stored.size() - pos);
    FileSpan bad{};
    Error e = v.Process(reinterpret_cast<const uint8_t*>(stored.data()) + pos, &n, &r.done, &bad);
    pos += n;
    // A data error does not end the loop: feeding goes on after the consumed bytes, so that later
    // bad blocks are found too.
    if (e == E_DATA_ERROR)
      r.bad.push_back(bad);
    else if (e != E_SUCCESS) {
      r.last = e;
      break;
    }
    if (n == 0 && pos == stored.size() && !r.done) break;
  }
  encoding::SetLogObserverForTesting(nullptr);
  return r;
}

TEST(VerifierTest, ReportsEachDamagedBlockAsItsOwnSpan) {
  std::vector<Block> blocks;
  for (int i = 0; i < 4; ++i) {
    Bytes plain = testing::CompressibleBytes(3000, uint32_t(i));
    blocks.push_back({i % 2 ? testing::BlockZ(plain) : testing::BlockN(plain), 3000});
  }
  Bytes object = testing::ObjectWithTable(blocks);
  Key ekey = testing::EKeyOf(object);
  // The header takes 12 bytes plus 24 for each of four entries, 108 in all; block 0 is a mode byte
  // and 3000 plain bytes, so block 1 starts at 3109.
  uint64_t start1 = 12 + 24 * 4 + blocks[0].encoded.size();
  uint64_t start3 = start1 + blocks[1].encoded.size() + blocks[2].encoded.size();

  // Single bytes, pieces that straddle block borders, and the whole object at once.
  for (size_t chunk : {size_t(1), size_t(777), object.size()}) {
    Report clean = VerifyAll(object, ekey, chunk);
    EXPECT_TRUE(clean.done) << chunk;
    EXPECT_TRUE(clean.bad.empty()) << chunk;

    Bytes damaged = object;
    damaged[size_t(start1) + 10] ^= 0x40;
    damaged[size_t(start3) + 1] ^= 0x01;
    Report r = VerifyAll(damaged, ekey, chunk);
    EXPECT_TRUE(r.done) << chunk;
    ASSERT_EQ(2u, r.bad.size()) << chunk;
    EXPECT_EQ((FileSpan{start1, blocks[1].encoded.size()}), r.bad[0]);
    EXPECT_EQ((FileSpan{start3, blocks[3].encoded.size()}), r.bad[1]);
  }
}

TEST(VerifierTest, DamagedHeaderOrTablelessObjectIsBadAsAWhole) {
  Bytes object = testing::ObjectWithTable({{testing::BlockN("abcdef"), 6}});
  Bytes header = object;
  // Byte 20 is the first byte of the stored MD5 in the only table entry (12 + 4 + 4). The key is
  // still that of the intact object, so the header no longer matches it.
  header[20] ^= 1;
  Report r = VerifyAll(header, testing::EKeyOf(object), 5);
  ASSERT_EQ(1u, r.bad.size());
  EXPECT_EQ((FileSpan{0, object.size()}), r.bad[0]);

  Bytes tableless = testing::Tableless(testing::BlockZ(testing::CompressibleBytes(5000, 1)));
  Key ekey = testing::EKeyOf(tableless);
  EXPECT_TRUE(VerifyAll(tableless, ekey, 100).bad.empty());
  tableless[tableless.size() / 2] ^= 1;
  r = VerifyAll(tableless, ekey, 100);
  ASSERT_EQ(1u, r.bad.size());
  EXPECT_EQ((FileSpan{0, tableless.size()}), r.bad[0]);
}

}  // namespace
}  // namespace kavo
