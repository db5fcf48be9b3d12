/*
 * Checks RadixSort and SortRuns against std::stable_sort on the same lists of keys. Each key is
 * paired with the index it started at, while the comparison looks at the key alone, so two equal
 * keys that changed places show as a difference. The lists are built once per run, and each sort
 * gets a freshly numbered copy, so one sort's result cannot help the next.
 */
#include "archive/frame/StableSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// A key and the place the item came from, so that order among equal keys shows.
struct Item {
  uint64_t key;
  uint32_t from;
  bool operator==(const Item&) const = default;
};

bool ByKey(const Item& a, const Item& b) { return a.key < b.key; }

std::vector<Item> Numbered(const std::vector<uint64_t>& keys) {
  std::vector<Item> items;
  for (uint32_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], i});
  return items;
}

struct Case {
  std::string label;
  std::vector<uint64_t> keys;
};

std::vector<Case> Cases() {
  std::mt19937_64 random(70);
  std::vector<Case> cases = {{"empty", {}}, {"one", {5}}, {"sorted", {1, 2, 2, 3, 9}}, {"reversed", {9, 3, 2, 2, 1}}};
  Case tail{"sorted with appended items", {}};
  for (uint64_t i = 0; i < 500; ++i) tail.keys.push_back(i * 3);
  // After the multiples of three up to 1497 the order breaks at 7, 0 and 300, so SortRuns merges
  // four runs. Three of these keys repeat earlier ones.
  for (uint64_t k : {7, 0, 1497, 300}) tail.keys.push_back(k);
  cases.push_back(tail);
  // What removing by moving the last item into the gap leaves behind.
  Case moved{"last items moved to the front", {}};
  for (uint64_t i = 0; i < 500; ++i) moved.keys.push_back(i / 4);
  std::swap(moved.keys[0], moved.keys[499]);
  std::swap(moved.keys[1], moved.keys[498]);
  cases.push_back(moved);
  Case runs{"seventy runs", {}};
  // Steps of 70 modulo 97 fall within each ten keys too (0, 70, 43, 16, 86), so there are far more
  // than 64 runs and SortRuns hands over to std::stable_sort.
  for (uint64_t r = 0; r < 70; ++r)
    for (uint64_t i = 0; i < 10; ++i) runs.keys.push_back((i * 70 + r) % 97);
  cases.push_back(runs);
  Case random64{"random 64-bit keys", {}};
  for (int i = 0; i < 3000; ++i) random64.keys.push_back(random());
  cases.push_back(random64);
  // Digits that no key sets are skipped; the others still count.
  Case sparse{"keys with empty digits", {}};
  for (int i = 0; i < 3000; ++i) sparse.keys.push_back((random() % 8) << 40 | (random() % 5));
  cases.push_back(sparse);
  Case equal{"few distinct keys", {}};
  for (int i = 0; i < 3000; ++i) equal.keys.push_back(random() % 3 == 0 ? ~uint64_t{0} : 42);
  cases.push_back(equal);
  return cases;
}

TEST(StableSort, RadixSortAndSortRunsGiveTheStableSortsOrder) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    std::vector<Item> expected = Numbered(c.keys);
    std::stable_sort(expected.begin(), expected.end(), ByKey);
    std::vector<Item> radix = Numbered(c.keys);
    RadixSort(&radix, [](const Item& item) { return item.key; });
    EXPECT_EQ(radix, expected);
    std::vector<Item> runs = Numbered(c.keys);
    SortRuns(&runs, ByKey);
    EXPECT_EQ(runs, expected);
  }
}

}  // namespace
