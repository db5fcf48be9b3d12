/*
 * Checks that two threads sharing one slot get separate integers.
 */
#include "base/file/ThreadLocalInt.h"

#include <gtest/gtest.h>

#include <thread>

namespace Corvanta {
namespace {

TEST(ThreadLocalIntTest, EachThreadKeepsItsOwnCell) {
  static ThreadLocalStorage slot;
  int32_t* mine = GetThreadLocalInt(slot);
  ASSERT_NE(mine, nullptr);
  *mine = 11;
  EXPECT_EQ(GetThreadLocalInt(slot), mine);
  int32_t* theirs = nullptr;
  int32_t seen = -1;
  std::thread([&] {
    theirs = GetThreadLocalInt(slot);
    *theirs = 22;
    seen = *GetThreadLocalInt(slot);
  }).join();
  // mine is still allocated here, so the ended thread's cell cannot have had the same address.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(seen, 22);
  EXPECT_EQ(*mine, 11);
  slot.Clear();
}

}  // namespace
}  // namespace Corvanta
