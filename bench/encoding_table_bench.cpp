// Encoding-table lookups over an in-memory store, against a plain binary
// search over the same keys held in memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "kavo/encoding/EncodingTable.h"
#include "kavo/game/encoding_table/testsupport/MemoryResidentStore.h"
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"

namespace {

using namespace kavo;

// 2^20 = 1,048,576 entries. As a power of two it divides the generator's 32-bit range evenly, so
// the modulo that fills `order` favours no index.
constexpr uint64_t kEntries = 1 << 20;

struct BigTable {
  // Declared before the table, and so destroyed after it, because the table is created with a raw
  // pointer to the store.
  Corvanta::Lock::RefPtr<testing::MemoryResidentStore> store = testing::MemoryResidentStore::Make();
  std::unique_ptr<EncodingTable> table;
  std::vector<Key> cKeys;
  std::vector<uint32_t> order;

  BigTable() {
    testing::TableLayout l;
    l.cPageKiB = 4;
    l.ePageKiB = 4;
    l.cEntries.reserve(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) {
      // The product is computed in 64 bits and does not wrap for these i, so each entry gets its
      // own number.
      Key c = testing::NumberedKey(i * 2654435761u, 16, 0x5C);
      cKeys.push_back(c);
      l.cEntries.push_back({c, 1000 + i, {testing::NumberedKey(i, 16, 0xE0)}});
    }
    // std::lower_bound in the comparison benchmark needs the keys sorted.
    std::sort(cKeys.begin(), cKeys.end());
    const Key tableKey = testing::NumberedKey(1, 16, 0x77);
    store->Put(tableKey, testing::BuildEncodingTable(std::move(l)).bytes);
    store->SetRecording(false);
    EncodingTable::Create(table, store.Get(), tableKey, Key(), 0, ~uint64_t{0}, 0);
    order.resize(kEntries);
    std::mt19937 rng(7);
    // Indexes are drawn with a fixed seed and may repeat, so some keys come up more than once and
    // others not at all.
    for (auto& o : order) o = rng() % kEntries;
  }
};

BigTable& Table() {
  // Built by whichever benchmark asks first. Initialization of a local static is thread-safe,
  // which the run with 8 threads relies on.
  static BigTable t;
  return t;
}

void BM_GetEKeysCached(benchmark::State& state) {
  BigTable& t = Table();
  const Key& k = t.cKeys[12345];
  Key eKeys[4];
  uint64_t cSize = 0;
  uint32_t count = 0;
  // One lookup ahead of the loop, so that the timed ones repeat a key already asked for.
  t.table->GetEKeys(k, &cSize, eKeys, 4, &count);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.table->GetEKeys(k, &cSize, eKeys, 4, &count));
  }
}
BENCHMARK(BM_GetEKeysCached);

void BM_GetEKeysCold(benchmark::State& state) {
  BigTable& t = Table();
  // Spreads the threads over the shared order: thread 0 starts at 0, thread 3 at 23757.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  Key eKeys[4];
  uint64_t cSize = 0;
  uint32_t count = 0;
  for (auto _ : state) {
    const Key& k = t.cKeys[t.order[i++ % kEntries]];
    benchmark::DoNotOptimize(t.table->GetEKeys(k, &cSize, eKeys, 4, &count));
  }
}
// Wall-clock time shows what 8 threads achieve together.
BENCHMARK(BM_GetEKeysCold)->Threads(1)->Threads(8)->UseRealTime();

void BM_LowerBoundInMemory(benchmark::State& state) {
  BigTable& t = Table();
  // Starts where thread 0 of BM_GetEKeysCold does, so both look up the same sequence of keys.
  size_t i = 0;
  for (auto _ : state) {
    const Key& k = t.cKeys[t.order[i++ % kEntries]];
    benchmark::DoNotOptimize(std::lower_bound(t.cKeys.begin(), t.cKeys.end(), k));
  }
}
BENCHMARK(BM_LowerBoundInMemory);

}  // namespace

BENCHMARK_MAIN();
