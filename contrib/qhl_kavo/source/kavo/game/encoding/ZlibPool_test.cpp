#include "kavo/encoding/ZlibPool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kavo {
namespace {

TEST(ZlibPoolTest, PoolOverflowComesFromAndReturnsToTheHeap) {
  // Whatever other tests hold, at most four 32 KiB buffers are pooled: taking
  // six at once must give distinct, writable buffers, and freeing them all
  // must leave the pool whole for the next round.
  for (int round = 0; round < 2; ++round) {
    std::vector<voidpf> taken;
    for (int i = 0; i < 6; ++i) {
      voidpf p = ZlibAlloc(nullptr, 32768, 1);
      ASSERT_NE(nullptr, p);
      static_cast<unsigned char*>(p)[32767] = 1;
      taken.push_back(p);
    }
    EXPECT_EQ(6u, std::set<voidpf>(taken.begin(), taken.end()).size());
    voidpf odd = ZlibAlloc(nullptr, 7, 3);
    ZlibFree(nullptr, odd);
    for (voidpf p : taken) ZlibFree(nullptr, p);
  }
  ZlibFree(nullptr, nullptr);
}

}  // namespace
}  // namespace kavo
