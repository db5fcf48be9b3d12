#pragma once

// Stable sorts for the archive's large tables, where a comparison sort of
// hundreds of thousands of items costs a pass per doubling of their count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Sorts by a 64-bit key 11 bits at a time from the lowest; items of one key
// keep the order they came in. Digits that no item has set are skipped.
template <typename T, typename KeyOf>
void RadixSort(std::vector<T>* items, KeyOf keyOf) {
  constexpr int kDigitBits = 11;
  constexpr uint64_t kDigits = uint64_t{1} << kDigitBits;
  uint64_t anyBits = 0;
  for (const T& item : *items) anyBits |= keyOf(item);
  std::vector<T> other(items->size());
  std::vector<size_t> starts(kDigits + 1);
  for (int shift = 0; shift < 64; shift += kDigitBits) {
    if (((anyBits >> shift) & (kDigits - 1)) == 0) continue;
    std::fill(starts.begin(), starts.end(), 0);
    for (const T& item : *items) ++starts[((keyOf(item) >> shift) & (kDigits - 1)) + 1];
    for (uint64_t digit = 0; digit < kDigits; ++digit) starts[digit + 1] += starts[digit];
    for (const T& item : *items) other[starts[(keyOf(item) >> shift) & (kDigits - 1)]++] = item;
    items->swap(other);
  }
}

// A stable sort for items that are mostly in order already (a table read
// back and changed a little): it merges the runs already in order, so k
// runs cost log k passes. Many runs go to std::stable_sort, whose result
// is the same, as every stable sort's is.
template <typename T, typename Less>
void SortRuns(std::vector<T>* items, Less less) {
  constexpr size_t kMaxRuns = 64;
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < items->size(); ++i) {
    if (!less((*items)[i], (*items)[i - 1])) continue;
    if (bounds.size() == kMaxRuns) {
      std::stable_sort(items->begin(), items->end(), less);
      return;
    }
    bounds.push_back(i);
  }
  bounds.push_back(items->size());
  // Neighbours merged pairwise, the earlier run first: equal items keep their order.
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t r = 0; r + 2 < bounds.size(); r += 2) {
      std::inplace_merge(items->begin() + bounds[r], items->begin() + bounds[r + 1], items->begin() + bounds[r + 2],
                         less);
      merged.push_back(bounds[r + 2]);
    }
    if (merged.back() != items->size()) merged.push_back(items->size());
    bounds.swap(merged);
  }
}
