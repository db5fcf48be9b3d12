/*
 * Tracks byte ranges as weighted events and answers coverage questions by summing the weights in
 * order of position. Add only appends and marks the set dirty; the next query then runs Normalise,
 * which sorts the events and leaves one +1 and one -1 for each disjoint range.
 */
#include "kavo/game/container/SpanSet.h"

#include <algorithm>

namespace kavo {
namespace {
constexpr int32_t kRemoveWeight = 1 << 30;
}

void SpanSet::Append(uint64_t position, int32_t weight) {
  if (heap_.empty() && size_ < kInline) {
    inline_[size_++] = {position, weight};
    return;
  }
  if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
  heap_.push_back({position, weight});
  size_ = heap_.size();
}

void SpanSet::Add(uint64_t start, uint64_t end) {
  Append(start, 1);
  Append(end, -1);
  dirty_ = true;
}

// The large negative weight pushes the sum below zero even where several adds overlap. With [0,
// 10) in the set, removing [4, 6) gives the sums 1, 1 - 2^30, 1, 0 and so leaves [0, 4) and [6,
// 10).
void SpanSet::Remove(uint64_t start, uint64_t end) {
  Append(start, -kRemoveWeight);
  Append(end, kRemoveWeight);
  Normalise();
}

void SpanSet::Normalise() {
  Event* events = Data();
  std::stable_sort(events, events + size_, [](const Event& a, const Event& b) { return a.position < b.position; });
  size_t out = 0;
  int64_t sum = 0;
  for (size_t i = 0; i < size_;) {
    uint64_t position = events[i].position;
    // Events at one position are summed before deciding, so [0, 4) and [4, 8) join into [0, 8).
    int64_t before = sum;
    while (i < size_ && events[i].position == position) sum += events[i++].weight;
    // Writing in place is safe: out never passes the read position.
    if (before <= 0 && sum > 0)
      events[out++] = {position, 1};
    else if (before > 0 && sum <= 0)
      events[out++] = {position, -1};
  }
  size_ = out;
  // With no events left the heap is empty, and Data() goes back to the inline array.
  if (!heap_.empty()) heap_.resize(out);
  dirty_ = false;
}

size_t SpanSet::FirstAfter(uint64_t start, int64_t* sumBefore) {
  if (dirty_) Normalise();
  const Event* events = Data();
  int64_t sum = 0;
  size_t i = 0;
  while (i < size_ && events[i].position <= start) sum += events[i++].weight;
  *sumBefore = sum;
  return i;
}

bool SpanSet::Covered(uint64_t start, uint64_t end) {
  int64_t sum = 0;
  size_t i = FirstAfter(start, &sum);
  if (i == size_) return false;
  // An event at start is already in the sum: for the set [6, 10), Covered(6, 10) sees sum 1 and
  // the next event at 10.
  return sum > 0 && Data()[i].position >= end;
}

bool SpanSet::Uncovered(uint64_t start, uint64_t end) {
  int64_t sum = 0;
  size_t i = FirstAfter(start, &sum);
  if (i == size_) return true;
  return sum <= 0 && Data()[i].position >= end;
}

size_t SpanSet::Count() {
  if (dirty_) Normalise();
  return size_ / 2;
}

// Requires i < Count().
void SpanSet::Range(size_t i, uint64_t* start, uint64_t* end) {
  if (dirty_) Normalise();
  *start = Data()[2 * i].position;
  *end = Data()[2 * i + 1].position;
}

void SpanSet::Clear() {
  heap_.clear();
  size_ = 0;
  dirty_ = false;
}

}  // namespace kavo
