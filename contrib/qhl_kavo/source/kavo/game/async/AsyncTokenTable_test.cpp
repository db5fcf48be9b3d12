/*
 * Checks the token table through the one process-wide instance: filling it up, completing tokens,
 * sharing result entries and racing threads. Counter actions record how often a completion ran and
 * with what result. Because the tests share the table, one that left a slot owned would break
 * those that fill it.
 */
#include "kavo/async/AsyncTokenTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

AsyncTokenTable& Table() {
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  if (!table) std::abort();
  return *table;
}

// last starts at 12345 so that a callback given 0 can be told from one that never ran. It is
// stored before runs goes up, so a reader that sees the run also sees its result.
struct Counter {
  std::atomic<int> runs{0};
  std::atomic<int32_t> last{12345};
  static void Callback(void* self, int32_t result) {
    auto* c = static_cast<Counter*>(self);
    c->last.store(result);
    c->runs.fetch_add(1);
  }
};

// A non-zero tokenId makes the unrun action count as open work on that token, while 0 ties it to
// none.
AsyncAction CountingAction(Counter& counter, uint64_t tokenId = 0) {
  AsyncAction action;
  MakeAsyncAction(action, tokenId, nullptr, &counter, &Counter::Callback);
  return action;
}

TEST(AsyncTokenTableTest, IdsIncreaseAndMapOntoSlotRingAndStripe) {
  AsyncToken a, b;
  uint64_t first = a.GetId(true);
  uint64_t second = b.GetId(true);
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, first);
  EXPECT_EQ(a.GetId(true), first) << "an id is allocated once";
  EXPECT_TRUE(Table().IsOwned(first));
  EXPECT_EQ(a.Detach(), first);
  EXPECT_EQ(a.GetId(false), 0u);
  EXPECT_FALSE(Table().IsOwned(first));
}

TEST(AsyncTokenTableTest, FullTableGivesZeroUntilATokenIsDetached) {
  std::vector<uint64_t> owned;
  // Each id returned keeps kOwned, so its slot cannot be reused, and the loop ends when a full
  // round of probes finds none free.
  for (uint64_t id; (id = Table().Allocate(AsyncTokenTable::kOwned, 0)) != 0;) owned.push_back(id);
  ASSERT_LE(owned.size(), AsyncTokenTable::kSlotCount);
  ASSERT_FALSE(owned.empty());
  test::LogCapture log;
  AsyncToken starved;
  EXPECT_EQ(starved.GetId(true), 0u);
  EXPECT_FALSE(Table().AddPending(0, 1, true));
  EXPECT_TRUE(
      log.Has(crv::log::LEVEL_ERROR, "AsyncTokenTable", "failed attempt to bind to closed or non-existing token ID 0"));
  EXPECT_TRUE(Table().Poll(0, nullptr)) << "id 0 behaves as a token that is gone";

  // Detaching an idle token completes it and frees its slot.
  ASSERT_TRUE(Table().Free(owned.back(), AsyncTokenTable::kOwned));
  owned.pop_back();
  // One slot is free now, and a full round of probes reaches it wherever the id counter stands.
  uint64_t again = starved.GetId(true);
  EXPECT_NE(again, 0u);
  for (uint64_t id : owned) Table().Free(id, AsyncTokenTable::kOwned);
}

TEST(AsyncTokenTableTest, OwnedIdleTokenCompletesOnlyWhenPolled) {
  AsyncToken token;
  uint64_t id = token.GetId(true);
  // Removing nothing returns before TryComplete, so the token stays open.
  Table().RemovePending(id, 0);
  EXPECT_FALSE(Table().IsClosed(id));
  int32_t result = 99;
  EXPECT_TRUE(Table().Poll(id, &result));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Table().IsClosed(id));
}

TEST(AsyncTokenTableTest, BoundTokenRefusesMoreWorkUnlessForced) {
  AsyncToken token;
  uint64_t id = token.GetId(true);
  ASSERT_TRUE(Table().AddPending(id, 1, false));
  Counter counter;
  ASSERT_TRUE(Table().Bind(id, CountingAction(counter)));
  test::LogCapture log;
  EXPECT_FALSE(Table().AddPending(id, 1, false));
  EXPECT_TRUE(log.Contains("failed attempt to bind to closed or non-existing token ID"));
  // The forced add takes the count to 2, so the first removal leaves 1 and nothing runs. The
  // second reaches 0 and runs the action on this thread with 7, although the token is still owned,
  // because an action is bound.
  EXPECT_TRUE(Table().AddPending(id, 1, true));
  Table().RemovePending(id, 1);
  EXPECT_EQ(counter.runs.load(), 0);
  Table().SetResult(id, 7, false);
  Table().RemovePending(id, 1);
  EXPECT_EQ(counter.runs.load(), 1);
  EXPECT_EQ(counter.last.load(), 7);
}

TEST(AsyncTokenTableTest, ResultRingKeepsFirstUnlessOverwrittenAndSharesEntries) {
  // Far above any id the tests allocate, so no live token is touched.
  const uint64_t base = uint64_t{1} << 40;
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, bool>> stores;
    int32_t expected;
  };
  const Case cases[] = {
      {"first non-zero stays", {{3, false}, {4, false}}, 3},
      {"overwrite wins", {{3, false}, {4, true}}, 4},
      {"zero ignored without overwrite", {{3, false}, {0, false}}, 3},
      {"zero stored with overwrite", {{3, false}, {0, true}}, 0},
  };
  uint64_t id = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a fresh id per case, the first store takes over whatever entry it maps to, so no case
    // sees an earlier one's result.
    ++id;
    for (auto [value, overwrite] : c.stores) Table().SetResult(id, value, overwrite);
    EXPECT_EQ(Table().GetResult(id), c.expected);
  }
  Table().SetResult(base + 1, 11, true);
  // Both ids have the same low bits. The later one takes the entry even without overwrite, as that
  // flag only matters for a result of the same id.
  Table().SetResult(base + 1 + AsyncTokenTable::kResultCount, 22, false);
  EXPECT_EQ(Table().GetResult(base + 1), 0) << "a later id took the shared entry";
  EXPECT_EQ(Table().GetResult(base + 1 + AsyncTokenTable::kResultCount), 22);
}

TEST(AsyncTokenTableTest, CompletedTokenRefusesBindAndSetCompletionRunsActionAtOnce) {
  auto control = AsyncControl::Create();
  AsyncToken token;
  uint64_t id = token.GetId(true);
  ASSERT_TRUE(Table().Poll(id, nullptr));
  Counter refused, counter;
  EXPECT_FALSE(Table().Bind(id, CountingAction(refused)));
  AsyncAction action = CountingAction(counter);
  // The 5 would show up if the action were given the stored result. The check on last expects 0
  // instead.
  Table().SetResult(id, 5, false);
  control->SetCompletion(token, action);
  EXPECT_FALSE(action) << "the holder is emptied";
  EXPECT_EQ(counter.runs.load(), 1);
  EXPECT_EQ(counter.last.load(), 0);
}

TEST(AsyncTokenTableTest, UnrunActionMadeForTokenHoldsItOpen) {
  AsyncToken token;
  uint64_t id = token.GetId(true);
  Counter work, done;
  AsyncAction action = CountingAction(work, id);
  EXPECT_EQ(Table().ActionCount(id), 1u);
  // Nothing is pending, but the one counted action keeps done from running until Dispatch lets go
  // of it.
  ASSERT_TRUE(Table().Bind(id, CountingAction(done)));
  EXPECT_EQ(done.runs.load(), 0);
  action.Dispatch(0);
  EXPECT_EQ(work.runs.load(), 1);
  EXPECT_EQ(done.runs.load(), 1) << "running the last action completes the token";
}

TEST(AsyncTokenTableTest, WaitReturnsResultSetBeforeLastRemovePendingOnAnotherThread) {
  for (int round = 0; round < 20; ++round) {
    AsyncToken token;
    uint64_t id = token.GetId(true);
    ASSERT_TRUE(Table().AddPending(id, 3, false));
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
      workers.emplace_back([id, i] {
        if (i == 1) Table().SetResult(id, 42, false);
        Table().RemovePending(id, 1);
      });
    // Either the workers finish first, and the owned token stays open until Wait forces it to
    // complete, or Wait blocks and the last removal wakes it. Both ways must give 42.
    int32_t result = Table().Wait(id);
    for (auto& w : workers) w.join();
    // The token completes only after every worker removed its part, and the
    // result was stored before one of those removals.
    EXPECT_EQ(result, 42);
  }
}

TEST(AsyncTokenTableTest, RacingGetIdEndsWithOneIdAndFreesTheSpare) {
  for (int round = 0; round < 50; ++round) {
    AsyncToken token;
    std::atomic<uint64_t> seen[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = token.GetId(true); });
    for (auto& t : threads) t.join();
    for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i].load(), seen[0].load());
  }
  // Spares were given back: the table still has room for a full set.
  std::vector<uint64_t> owned;
  for (uint64_t id; (id = Table().Allocate(AsyncTokenTable::kOwned, 0)) != 0;) owned.push_back(id);
  // A leaked spare would still have kOwned set and make this count fall short.
  EXPECT_EQ(owned.size(), AsyncTokenTable::kSlotCount);
  for (uint64_t id : owned) Table().Free(id, AsyncTokenTable::kOwned);
}

TEST(AsyncTokenTableTest, ConcurrentTokensCompleteExactlyOnce) {
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> completions{0}, rounds{0};
  auto count = [](void* self, int32_t) { static_cast<std::atomic<int>*>(self)->fetch_add(1); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        AsyncToken token;
        uint64_t id = token.GetId(true);
        if (id == 0) continue;
        rounds.fetch_add(1);
        Table().AddPending(id, 2, false);
        AsyncAction done;
        MakeAsyncAction(done, 0, nullptr, &completions, count);
        std::thread helper([id] { Table().RemovePending(id, 1); });
        // This thread still has one pending count to remove, so Bind cannot complete the token.
        // Whichever removal comes last runs the action, and the other sees a non-zero count and
        // returns.
        Table().Bind(id, done);
        Table().RemovePending(id, 1);
        helper.join();
        // Both removals have returned by now, so the token is already completed and Wait does not
        // block.
        Table().Wait(id);
      }
    });
  for (auto& t : threads) t.join();
  // Eight threads of 200 rounds make 1600, so this also fails if any GetId returned 0.
  EXPECT_EQ(rounds.load(), kThreads * kRounds);
  EXPECT_EQ(completions.load(), rounds.load());
}

}  // namespace
}  // namespace kavo
