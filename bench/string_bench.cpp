// The case-insensitive order that sorts archive name lists, against libc's
// strcasecmp (the C locale) as the yardstick: names of one archive share long
// prefixes, so the compare runs far into each pair before they differ.

#include <benchmark/benchmark.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/string/Compare.h"

namespace {

const std::vector<std::string>& Names(size_t count) {
  static std::vector<std::string> names;
  if (names.size() != count) {
    names.clear();
    char name[64];
    for (size_t i = 0; i < count; ++i) {
      // Scattered case, as names written by different tools are.
      std::snprintf(name, sizeof name,
                    i % 3 ? "Data\\Set%02zu\\Folder%03zu\\file%07zu.dat" : "DATA\\set%02zu\\FOLDER%03zu\\FILE%07zu.DAT",
                    i % 7, i / 256 % 1000, i);
      names.emplace_back(name);
    }
  }
  return names;
}

template <typename Less>
void SortNames(benchmark::State& state, Less less) {
  const auto& names = Names(static_cast<size_t>(state.range(0)));
  std::vector<const char*> order;
  for (auto _ : state) {
    order.clear();
    for (const std::string& name : names) order.push_back(name.c_str());
    std::reverse(order.begin(), order.end());
    std::sort(order.begin(), order.end(), less);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}

void BM_SortNamesCompareNoCase(benchmark::State& state) {
  SortNames(state, [](const char* a, const char* b) { return Corvanta::String::CompareNoCase(a, b) < 0; });
}

void BM_SortNamesLibc(benchmark::State& state) {
  SortNames(state, [](const char* a, const char* b) { return strcasecmp(a, b) < 0; });
}

BENCHMARK(BM_SortNamesCompareNoCase)->Arg(1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortNamesLibc)->Arg(1 << 16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
