#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavo {

// A set of disjoint half-open byte ranges kept as start/end events. Adds are
// collected and normalised lazily; a removal normalises at once, so that it
// applies to the ranges added before it and not to later ones.
class SpanSet {
 public:
  void Add(uint64_t start, uint64_t end);
  void Remove(uint64_t start, uint64_t end);
  // All of [start, end) is in the set.
  bool Covered(uint64_t start, uint64_t end);
  // Nothing of [start, end) is in the set.
  bool Uncovered(uint64_t start, uint64_t end);
  size_t Count();
  // Range i as [first, second).
  void Range(size_t i, uint64_t* start, uint64_t* end);
  void Clear();

 private:
  struct Event {
    uint64_t position;
    int32_t weight;
  };
  void Append(uint64_t position, int32_t weight);
  void Normalise();
  // The running sum before the first event past start, and that event's
  // index (Size() when none).
  size_t FirstAfter(uint64_t start, int64_t* sumBefore);
  Event* Data() { return heap_.empty() ? inline_ : heap_.data(); }

  // Most keys hold one or two ranges: six events stay inside the object.
  static constexpr size_t kInline = 6;
  Event inline_[kInline] = {};
  std::vector<Event> heap_;
  size_t size_ = 0;
  bool dirty_ = false;
};

}  // namespace kavo
