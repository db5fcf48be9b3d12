/*
 * Checks slots through a counter that DestroyInt raises, so each test can tell how often values
 * were destroyed as well as what they hold. The fixture resets the counter and supplies a fresh
 * slot for each test. The table test works without the fixture because it needs many slots at
 * once.
 */
#include "base/thread/ThreadLocalStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Corvanta {
namespace {

std::atomic<int> g_destroyed{0};

void* MakeInt(void* argument) { return new int(*static_cast<int*>(argument)); }
void DestroyInt(void* value) {
  ++g_destroyed;
  delete static_cast<int*>(value);
}

class ThreadLocalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyed = 0; }
  // Clear has to come first: deleting a POSIX key runs no destructors, so the main thread's int
  // would leak.
  void TearDown() override {
    slot.Clear();
    slot.DeleteKey();
  }
  ThreadLocalStorage slot;
};

TEST_F(ThreadLocalStorageTest, EachThreadGetsItsOwnValueDestroyedWhenItEnds) {
  int seed = 5;
  int* mine = static_cast<int*>(slot.GetOrCreate(MakeInt, &seed, DestroyInt));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(*mine, 5);
  EXPECT_EQ(slot.GetOrCreate(MakeInt, &seed, DestroyInt), mine);  // made once

  int* theirs = nullptr;
  std::thread([&] {
    int other = 9;
    theirs = static_cast<int*>(slot.GetOrCreate(MakeInt, &other, DestroyInt));
    EXPECT_EQ(*theirs, 9);
  }).join();
  // Only the addresses are compared, as the other thread's int is already freed.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(g_destroyed.load(), 1);  // the other thread's value, at its end
  EXPECT_EQ(*mine, 5);
}

TEST_F(ThreadLocalStorageTest, ClearDestroysTheValueOnceAndIsHarmlessWithout) {
  EXPECT_TRUE(slot.Clear());  // no key yet
  int seed = 1;
  slot.GetOrCreate(MakeInt, &seed, DestroyInt);
  EXPECT_TRUE(slot.Clear());
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_TRUE(slot.Clear());
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ThreadLocalStorageTest, RunDestructorsDestroysAndClearsTheCallingThreadsValues) {
  int seed = 2;
  slot.GetOrCreate(MakeInt, &seed, DestroyInt);
  ThreadLocalStorage plain;  // no destructor: its value is not the table's to drop
  int kept = 4;
  ASSERT_TRUE(plain.EnsureKey(nullptr));
  plain.Set(&kept);

  ThreadLocalStorage::RunDestructors();
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_EQ(plain.Get(), &kept);
  // The first pass left the slot null, so a second one finds nothing to destroy.
  ThreadLocalStorage::RunDestructors();
  EXPECT_EQ(g_destroyed.load(), 1);
  plain.DeleteKey();
}

TEST_F(ThreadLocalStorageTest, KeyIsCreatedOnceUnderConcurrentFirstUse) {
  const size_t before = ThreadLocalStorage::GetSlotCount();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      int seed = i;
      int* value = static_cast<int*>(slot.GetOrCreate(MakeInt, &seed, DestroyInt));
      EXPECT_EQ(*value, i);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ThreadLocalStorage::GetSlotCount(), before + 1);
  // The main thread made no value here, so the count is one int for each of the eight joined
  // threads.
  EXPECT_EQ(g_destroyed.load(), 8);
}

TEST(ThreadLocalStorageTableTest, SlotsBeyondTheTableStillWork) {
  const size_t before = ThreadLocalStorage::GetSlotCount();
  // One slot more than fits: with 3 already listed, room is 125 and 126 slots are made, the last
  // of them unlisted.
  const size_t room = ThreadLocalStorage::kMaxSlots - before;
  std::vector<ThreadLocalStorage> slots(room + 1);
  for (auto& s : slots) {
    ASSERT_TRUE(s.EnsureKey(nullptr));
  }
  EXPECT_EQ(ThreadLocalStorage::GetSlotCount(), ThreadLocalStorage::kMaxSlots);
  int value = 3;
  EXPECT_TRUE(slots.back().Set(&value));
  EXPECT_EQ(slots.back().Get(), &value);
  for (auto& s : slots) {
    s.DeleteKey();
  }
  // Deleting the unlisted slot finds no entry to remove, so the count drops by room and not by
  // room + 1.
  EXPECT_EQ(ThreadLocalStorage::GetSlotCount(), before);
}

}  // namespace
}  // namespace Corvanta
