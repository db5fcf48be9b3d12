#include "kavo/game/containerless/FetchScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace kavo_ContainerlessUpdate {
namespace {

using kavo::E_CANCEL;
using kavo::E_DATA_ERROR;
using kavo::E_IO_ERROR;
using kavo::E_SUCCESS;
using kavo::Error;
using Batch = FetchScheduler::Batch;
using Objects = FetchScheduler::Objects;

kavo::Key KeyOf(uint8_t b) { return kavo::Key(&b, 1); }
Objects InArchive(uint8_t archive, uint64_t offset, uint64_t size) { return {true, KeyOf(archive), {offset, size}}; }
Objects Loose(uint8_t key) { return {false, KeyOf(key), {}}; }

// How a request of the fake network ends.
enum class Ending {
  kWhenWaitedFor,           // when the scheduler waits for any end, or for it
  kAtOnce,                  // as soon as it is issued
  kOnlyWhenAwaited,         // only when the scheduler waits for it itself
  kWhenCancelledAsStalled,  // never by itself
};

struct FakeBatch : Batch {
  std::vector<int> ids;  // the entries, as added
  bool issued = false, ended = false;
};

// Requests that end as each test says, notes that become durable on a sync,
// entries placed by recording them. Everything is checked as it happens.
class FakeHost final : public FetchScheduler::Host {
 public:
  std::function<Ending(int firstEntry)> endsBy = [](int) { return Ending::kWhenWaitedFor; };
  bool newestEndsFirst = false;
  bool cancelled = false;
  size_t cancelAfterPlacing = SIZE_MAX;
  int failPlacing = -1;             // this entry's placing fails...
  bool cancelWhileFailing = false;  // ...and a cancel comes meanwhile
  bool syncFails = false;

  std::vector<int> placed;
  std::vector<std::vector<int>> issued;  // the entries of each request, in issue order
  std::vector<Objects> issuedObjects;
  std::vector<std::pair<int, size_t>> abandoned;  // first entry, first not placed
  size_t maxRunning = 0, maxUnplaced = 0, syncs = 0, stallCancels = 0;

  // An entry's temporary file noted: its request may go out only once the note is durable.
  void Note(int id) { unsynced_.insert(id); }

  std::unique_ptr<Batch> NewBatch() override { return std::make_unique<FakeBatch>(); }
  bool NotesPending() override { return !unsynced_.empty(); }
  bool SyncNotes() override {
    ++syncs;
    if (syncFails) return false;
    unsynced_.clear();
    return true;
  }
  void Issue(Batch& batch) override {
    FakeBatch& b = Of(batch);
    EXPECT_FALSE(b.patched);
    EXPECT_FALSE(b.issued) << "issued twice: entry " << b.ids.front();
    for (int id : b.ids) EXPECT_EQ(unsynced_.count(id), 0u) << "issued before its note was durable: entry " << id;
    b.issued = true;
    issued.push_back(b.ids);
    issuedObjects.push_back(b.objects);
    running_.push_back(&b);
    maxRunning = std::max(maxRunning, running_.size());
    maxUnplaced = std::max(maxUnplaced, ++unplaced_);
    if (endsBy(b.ids.front()) == Ending::kAtOnce) End(b);
  }
  bool Ended(Batch& batch) override {
    EXPECT_TRUE(batch.patched || Of(batch).issued) << "asked about a request not issued";
    return batch.patched || Of(batch).ended;
  }
  void Await(Batch& batch) override {
    FakeBatch& b = Of(batch);
    if (b.patched) return;
    EXPECT_TRUE(b.issued) << "awaited a request not issued: entry " << b.ids.front();
    if (!b.ended) End(b);
  }
  void CancelIfStalled(Batch& batch) override {
    FakeBatch& b = Of(batch);
    if (b.issued && !b.ended && endsBy(b.ids.front()) == Ending::kWhenCancelledAsStalled) {
      ++stallCancels;
      End(b);
    }
  }
  Error Place(Batch& batch, size_t index) override {
    FakeBatch& b = Of(batch);
    EXPECT_TRUE(b.patched || b.ended) << "placed before its request ended: entry " << b.ids[index];
    const int id = b.ids[index];
    if (id == failPlacing) {
      cancelled = cancelled || cancelWhileFailing;
      return E_DATA_ERROR;
    }
    placed.push_back(id);
    changed_ = true;
    if (!b.patched && index + 1 == b.entries) --unplaced_;
    return E_SUCCESS;
  }
  void Abandon(Batch& batch) override { abandoned.emplace_back(Of(batch).ids.front(), batch.next); }
  bool Cancelled() override { return cancelled || stuck_ || placed.size() >= cancelAfterPlacing; }
  uint64_t Ends() override {
    // Asked again with nothing ended, placed or waited for in between: the worker spins.
    if (!changed_ && !stuck_) {
      ADD_FAILURE() << "looks for an end again with nothing changed since";
      stuck_ = true;
    }
    changed_ = false;
    return ends_;
  }
  void WaitPastEnds(uint64_t seen) override {
    EXPECT_EQ(seen, ends_);
    changed_ = true;  // a real wait takes its time
    std::vector<FakeBatch*> endable;
    for (FakeBatch* b : running_)
      if (endsBy(b->ids.front()) == Ending::kWhenWaitedFor) endable.push_back(b);
    if (endable.empty()) {
      ADD_FAILURE() << "waits for an end while nothing can end";
      stuck_ = true;  // lets the scheduler out through its cancel
      return;
    }
    End(newestEndsFirst ? *endable.back() : *endable.front());
  }

 private:
  static FakeBatch& Of(Batch& batch) { return static_cast<FakeBatch&>(batch); }
  void End(FakeBatch& b) {
    b.ended = true;
    changed_ = true;
    running_.erase(std::find(running_.begin(), running_.end(), &b));
    ++ends_;
  }

  std::set<int> unsynced_;
  std::vector<FakeBatch*> running_;
  size_t unplaced_ = 0;
  uint64_t ends_ = 0;
  bool stuck_ = false, changed_ = true;
};

Error AddFetch(FetchScheduler& scheduler, FakeHost& host, int id, const Objects& at) {
  host.Note(id);
  return scheduler.AddFetch(at, [id](Batch& b) { static_cast<FakeBatch&>(b).ids.push_back(id); });
}

Error AddPatched(FetchScheduler& scheduler, int id) {
  return scheduler.AddPatched([id](Batch& b) { static_cast<FakeBatch&>(b).ids.push_back(id); });
}

std::vector<int> Iota(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// The requests behind the oldest one end first, and patched files sit among
// them; the fake fails a scheduler that looks again without waiting while
// nothing has changed.
TEST(FetchSchedulerTest, PlacesEntriesInTheOrderAddedWhicheverRequestEndsFirst) {
  FakeHost host;
  host.newestEndsFirst = true;
  FetchScheduler scheduler(host);
  constexpr int kEntries = 300;
  for (int id = 0; id < kEntries; ++id) {
    // Back to back in one archive: a few shared requests among the loose ones.
    const Objects at = id >= 100 && id < 160 ? InArchive(1, id * 10, 10) : Loose(static_cast<uint8_t>(id));
    ASSERT_EQ(id % 7 == 3 ? AddPatched(scheduler, id) : AddFetch(scheduler, host, id, at), E_SUCCESS) << id;
  }
  ASSERT_EQ(scheduler.Finish(), E_SUCCESS);
  EXPECT_EQ(host.placed, Iota(kEntries));
  EXPECT_TRUE(host.abandoned.empty());
}

TEST(FetchSchedulerTest, OnlyObjectsBackToBackInOneArchiveShareARequest) {
  constexpr uint64_t kCap = FetchScheduler::kMaxRequestBytes;
  struct Request {
    std::vector<int> entries;
    uint64_t offset, size;
  };
  struct Case {
    std::string name;
    std::vector<Objects> objects;
    std::vector<Request> requests;
  };
  std::vector<Objects> filling(FetchScheduler::kMaxRequestEntries + 1);
  for (size_t i = 0; i < filling.size(); ++i) filling[i] = InArchive(1, i, 1);
  std::vector<int> full = Iota(FetchScheduler::kMaxRequestEntries);
  const int last = static_cast<int>(FetchScheduler::kMaxRequestEntries);
  const std::vector<Case> cases = {
      {"back to back", {InArchive(1, 0, 10), InArchive(1, 10, 5)}, {{{0, 1}, 0, 15}}},
      {"a gap between", {InArchive(1, 0, 10), InArchive(1, 11, 5)}, {{{0}, 0, 10}, {{1}, 11, 5}}},
      {"another archive", {InArchive(1, 0, 10), InArchive(2, 10, 5)}, {{{0}, 0, 10}, {{1}, 10, 5}}},
      {"loose objects", {Loose(1), Loose(1)}, {{{0}, 0, 0}, {{1}, 0, 0}}},
      {"an archive object after a loose one", {Loose(1), InArchive(1, 0, 5)}, {{{0}, 0, 0}, {{1}, 0, 5}}},
      {"up to the byte bound", {InArchive(1, 0, kCap - 5), InArchive(1, kCap - 5, 5)}, {{{0, 1}, 0, kCap}}},
      {"past the byte bound",
       {InArchive(1, 0, kCap - 4), InArchive(1, kCap - 4, 5)},
       {{{0}, 0, kCap - 4}, {{1}, kCap - 4, 5}}},
      {"past the entry bound",
       filling,
       {{full, 0, static_cast<uint64_t>(last)}, {{last}, static_cast<uint64_t>(last), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FetchScheduler scheduler(host);
    for (size_t i = 0; i < c.objects.size(); ++i)
      ASSERT_EQ(AddFetch(scheduler, host, static_cast<int>(i), c.objects[i]), E_SUCCESS);
    ASSERT_EQ(scheduler.Finish(), E_SUCCESS);
    ASSERT_EQ(host.issued.size(), c.requests.size());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(host.issued[i], c.requests[i].entries) << "request " << i;
      if (!host.issuedObjects[i].inArchive) continue;
      EXPECT_EQ(host.issuedObjects[i].span.offset, c.requests[i].offset) << "request " << i;
      EXPECT_EQ(host.issuedObjects[i].span.size, c.requests[i].size) << "request " << i;
    }
    EXPECT_EQ(host.placed, Iota(static_cast<int>(c.objects.size())));
  }
}

// Each bound is reached, and never passed: requests that end as they are
// waited for fill the window; behind one slow oldest request, requests that
// end at once pile up unplaced.
TEST(FetchSchedulerTest, RunsAndHoldsBackAsManyRequestsAsItsBoundsAndNoMore) {
  struct Case {
    std::string name;
    std::function<Ending(int)> endsBy;
    size_t FakeHost::*measured;
    size_t bound;
  };
  const std::vector<Case> cases = {
      {"running", [](int) { return Ending::kWhenWaitedFor; }, &FakeHost::maxRunning, FetchScheduler::kRequestsInFlight},
      {"unplaced", [](int first) { return first == 0 ? Ending::kOnlyWhenAwaited : Ending::kAtOnce; },
       &FakeHost::maxUnplaced, FetchScheduler::kMaxUnplacedRequests},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.endsBy = c.endsBy;
    FetchScheduler scheduler(host);
    for (int id = 0; id < 500; ++id) ASSERT_EQ(AddFetch(scheduler, host, id, Loose(1)), E_SUCCESS);
    ASSERT_EQ(scheduler.Finish(), E_SUCCESS);
    EXPECT_EQ(host.*c.measured, c.bound);
    EXPECT_EQ(host.placed, Iota(500));
  }
}

TEST(FetchSchedulerTest, AStalledRequestIsCancelledWhileTheWindowIsFull) {
  FakeHost host;
  host.endsBy = [](int first) { return first == 0 ? Ending::kWhenCancelledAsStalled : Ending::kOnlyWhenAwaited; };
  FetchScheduler scheduler(host);
  // The last fills the window: the scheduler looks for a stall before it waits.
  for (int id = 0; id < static_cast<int>(FetchScheduler::kRequestsInFlight); ++id)
    ASSERT_EQ(AddFetch(scheduler, host, id, Loose(1)), E_SUCCESS);
  EXPECT_EQ(host.stallCancels, 1u);
  EXPECT_EQ(host.placed, std::vector<int>{0});
  ASSERT_EQ(scheduler.Finish(), E_SUCCESS);
}

TEST(FetchSchedulerTest, RequestsGoOutInGroupsOnceTheirNotesAreDurable) {
  FakeHost host;
  host.endsBy = [](int) { return Ending::kOnlyWhenAwaited; };
  FetchScheduler scheduler(host);
  const size_t group = FetchScheduler::kRequestsIssuedTogether;
  for (size_t id = 0; id < 2 * group; ++id) {
    ASSERT_EQ(AddFetch(scheduler, host, static_cast<int>(id), Loose(1)), E_SUCCESS);
    EXPECT_EQ(host.issued.size(), (id + 1) / group * group) << "after entry " << id;
  }
  EXPECT_EQ(host.syncs, 2u);
  // A patched file's own sync made the notes before it durable: the waiting request goes with no group.
  ASSERT_EQ(AddFetch(scheduler, host, 8, Loose(1)), E_SUCCESS);
  ASSERT_TRUE(host.SyncNotes());
  ASSERT_EQ(AddPatched(scheduler, 9), E_SUCCESS);
  EXPECT_EQ(host.issued.size(), 2 * group + 1);
  ASSERT_EQ(scheduler.Finish(), E_SUCCESS);
  EXPECT_EQ(host.placed, Iota(10));
}

TEST(FetchSchedulerTest, AFailedSyncIssuesNothingAndAbandonsEveryEntry) {
  FakeHost host;
  host.syncFails = true;
  FetchScheduler scheduler(host);
  Error r = E_SUCCESS;
  int id = 0;
  for (; id < 100 && r == E_SUCCESS; ++id) r = AddFetch(scheduler, host, id, Loose(1));
  ASSERT_EQ(r, E_IO_ERROR);
  EXPECT_EQ(id, static_cast<int>(FetchScheduler::kRequestsIssuedTogether));
  EXPECT_EQ(scheduler.Abandon(r), E_IO_ERROR);
  EXPECT_TRUE(host.issued.empty());
  EXPECT_TRUE(host.placed.empty());
  const std::vector<std::pair<int, size_t>> all = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  EXPECT_EQ(host.abandoned, all);
}

// Entries 0..2 share one request, 3 is loose; placing stops at the first
// cancel or failure, and the abandon gets every entry not taken.
TEST(FetchSchedulerTest, PlacingStopsAtACancelOrAFailure) {
  struct Case {
    std::string name;
    size_t cancelAfterPlacing;
    int failPlacing;
    bool cancelWhileFailing;
    Error result;
    std::vector<int> placed;
    std::vector<std::pair<int, size_t>> abandoned;
  };
  const std::vector<Case> cases = {
      {"cancelled after the first", 1, -1, false, E_CANCEL, {0}, {{0, 1}, {3, 0}}},
      {"the second fails", SIZE_MAX, 1, false, E_DATA_ERROR, {0}, {{0, 2}, {3, 0}}},
      {"the second fails while cancelled", SIZE_MAX, 1, true, E_CANCEL, {0}, {{0, 2}, {3, 0}}},
      {"nothing wrong", SIZE_MAX, -1, false, E_SUCCESS, {0, 1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.cancelAfterPlacing = c.cancelAfterPlacing;
    host.failPlacing = c.failPlacing;
    host.cancelWhileFailing = c.cancelWhileFailing;
    FetchScheduler scheduler(host);
    for (int id = 0; id < 3; ++id) ASSERT_EQ(AddFetch(scheduler, host, id, InArchive(1, id * 10, 10)), E_SUCCESS);
    ASSERT_EQ(AddFetch(scheduler, host, 3, Loose(1)), E_SUCCESS);
    Error r = scheduler.Finish();
    EXPECT_EQ(r, c.result);
    if (r != E_SUCCESS) scheduler.Abandon(r);
    EXPECT_EQ(host.placed, c.placed);
    EXPECT_EQ(host.abandoned, c.abandoned);
  }
}

TEST(FetchSchedulerTest, ACancelStopsTheWaitForAFullWindowAndEveryEntryIsAbandoned) {
  FakeHost host;
  host.endsBy = [](int) { return Ending::kOnlyWhenAwaited; };
  FetchScheduler scheduler(host);
  const int window = static_cast<int>(FetchScheduler::kRequestsInFlight);
  for (int id = 0; id < window - 1; ++id) ASSERT_EQ(AddFetch(scheduler, host, id, Loose(1)), E_SUCCESS);
  ASSERT_EQ(AddFetch(scheduler, host, window - 1, InArchive(1, 0, 10)), E_SUCCESS);
  host.cancelled = true;
  // Fills the window, and is still open when the wait is refused.
  const Error r = AddFetch(scheduler, host, window, InArchive(1, 100, 10));
  ASSERT_EQ(r, E_CANCEL);
  EXPECT_EQ(host.maxRunning, FetchScheduler::kRequestsInFlight);
  EXPECT_EQ(scheduler.Abandon(r), E_CANCEL);
  EXPECT_TRUE(host.placed.empty());
  std::vector<int> abandoned;
  for (const auto& [first, next] : host.abandoned) {
    EXPECT_EQ(next, 0u) << first;
    abandoned.push_back(first);
  }
  std::sort(abandoned.begin(), abandoned.end());
  EXPECT_EQ(abandoned, Iota(window + 1));
}

}  // namespace
}  // namespace kavo_ContainerlessUpdate
