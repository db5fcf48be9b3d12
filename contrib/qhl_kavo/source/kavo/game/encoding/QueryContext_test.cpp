/*
 * Checks the context's reference counting, growth and clearing, and the uniqueness of owner ids.
 * States add to a counter when destroyed, so the tests can tell a dropped reference from a freed
 * object.
 */
#include "kavo/encoding/QueryContext.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kavo {
namespace {

class CountedState : public QueryState {
 public:
  explicit CountedState(int* freed) : freed_(freed) {}

 protected:
  ~CountedState() override { ++*freed_; }

 private:
  int* freed_;
};

QueryState* New(int* freed) {
  auto* s = new CountedState(freed);
  // This is the reference that Insert takes over.
  s->AddRef();
  return s;
}

TEST(QueryContextTest, OneEntryPerOwnerAndKind) {
  // Declared before the context, whose destructor frees states that still write to this counter.
  int freed = 0;
  QueryContext c;
  EXPECT_EQ(nullptr, c.Find(1, QueryContext::kReadState));
  QueryState* a = c.Insert({1, QueryContext::kReadState, New(&freed)});
  QueryState* b = c.Insert({1, QueryContext::kReadState, New(&freed)});
  EXPECT_EQ(a, b);
  EXPECT_EQ(1, freed) << "the offered duplicate is released";
  EXPECT_EQ(1u, c.count());
  QueryState* w = c.Insert({1, QueryContext::kWriteState, New(&freed)});
  EXPECT_NE(a, w);
  QueryState* f = c.Find(1, QueryContext::kReadState);
  EXPECT_EQ(a, f);
  // Gives back the four references handed out by Insert and Find; the context's own keep a and w
  // alive, so the count stays at 1.
  for (QueryState* s : {a, b, w, f}) s->Release();
  EXPECT_EQ(1, freed);
}

TEST(QueryContextTest, GrowsFromEightByDoubling) {
  int freed = 0;
  QueryContext c;
  // Releasing the returned reference at once leaves the context as sole holder.
  for (uint64_t i = 1; i <= 8; ++i) c.Insert({i, 1, New(&freed)})->Release();
  EXPECT_EQ(8u, c.capacity());
  // The ninth entry finds all 8 slots used and doubles the array to 16.
  c.Insert({9, 1, New(&freed)})->Release();
  EXPECT_EQ(16u, c.capacity());
  EXPECT_EQ(9u, c.count());
}

TEST(QueryContextTest, ClearAllDropsEveryLiveContextsStates) {
  int freed = 0;
  QueryContext a, b;
  a.Insert({1, 1, New(&freed)})->Release();
  // Keeps the returned reference, so this state outlives ClearAll while the one in a does not.
  QueryState* held = b.Insert({2, 1, New(&freed)});
  QueryContext::ClearAll();
  EXPECT_EQ(nullptr, a.Find(1, 1));
  EXPECT_EQ(nullptr, b.Find(2, 1));
  EXPECT_EQ(1, freed) << "a state still referenced elsewhere survives";
  held->Release();
  EXPECT_EQ(2, freed);
}

TEST(QueryContextTest, OwnerIdsAreUniqueAcrossThreads) {
  std::vector<std::vector<uint64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& v : ids)
    threads.emplace_back([&v] {
      // Each thread fills its own vector, so the id counter is the only thing they share.
      for (int i = 0; i < 10000; ++i) v.push_back(NewQueryStateOwnerId());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  // Four threads drawing 10000 ids give 40000 distinct values only if none repeats.
  EXPECT_EQ(40000u, all.size());
  EXPECT_EQ(0u, all.count(0));
}

}  // namespace
}  // namespace kavo
