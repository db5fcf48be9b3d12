// Container index look-ups through the shared index, against a binary search
// over the same keys in a sorted vector; and appended updates with their
// merges, against writing the same bytes with pwrite.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kavo/container/ContainerIndex.h"
#include "kavo/game/container/ContainerBaseIndex.h"
#include "kavo/game/container/KeyMappingTable.h"
#include "kavo/testsupport/IndexFileImage.h"

namespace {

using namespace kavo;

constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kUpdates = 100000;

std::string MakeDir() {
  char pattern[] = "/tmp/container-index-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

ContainerKey NumberedKey(uint32_t i) {
  ContainerKey key;
  uint64_t mixed = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(key.bytes, &mixed, 8);
  key.bytes[8] = static_cast<uint8_t>(i);
  return key;
}

struct Fixture {
  std::string dir = MakeDir();
  ContainerIndex* index = nullptr;
  std::vector<ContainerKey> keys;
  std::vector<std::pair<std::array<uint8_t, 9>, ContainerFileSpan>> sorted;
  std::vector<uint32_t> order;

  Fixture() {
    test::IndexFileImage images[16];
    for (uint32_t b = 0; b < 16; ++b) images[b].bucket = static_cast<uint8_t>(b);
    for (uint32_t i = 0; i < kKeys; ++i) {
      ContainerKey key = NumberedKey(i);
      keys.push_back(key);
      std::array<uint8_t, 9> bytes;
      std::memcpy(bytes.data(), key.bytes, 9);
      sorted.push_back({bytes, {uint64_t{i} * 4096, 4000}});
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [bytes, span] : sorted) {
      uint32_t b = ContainerBaseIndex::GetBucket(bytes.data(), 0);
      images[b].sorted.push_back({std::string(reinterpret_cast<const char*>(bytes.data()), 9), span.offset, span.size});
    }
    for (uint32_t b = 0; b < 16; ++b) {
      std::vector<uint8_t> image = images[b].Build();
      char name[64];
      std::snprintf(name, sizeof name, "/%02x00000001.idx", b);
      FILE* f = std::fopen((dir + name).c_str(), "wb");
      std::fwrite(image.data(), 1, image.size(), f);
      std::fclose(f);
    }
    if (CreateContainerIndex(&index, dir.c_str(), 0, uint64_t{1} << 38, 30, 30) != CCE_SUCCESS) std::abort();
    order.resize(kKeys);
    std::mt19937 rng(11);
    for (auto& o : order) o = rng() % kKeys;
  }
  ~Fixture() {
    DestroyContainerIndex(index);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

Fixture& Big() {
  static Fixture f;
  return f;
}

void BM_IndexLookup(benchmark::State& state) {
  Fixture& f = Big();
  size_t i = 0;
  ContainerFileSpan span;
  for (auto _ : state) {
    bool found = f.index->GetKeyMapping(&span, f.keys[f.order[i]], 0);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(span);
    if (++i == f.order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexLookup);

void BM_SortedVectorLookup(benchmark::State& state) {
  Fixture& f = Big();
  size_t i = 0;
  for (auto _ : state) {
    std::array<uint8_t, 9> wanted;
    std::memcpy(wanted.data(), f.keys[f.order[i]].bytes, 9);
    auto it = std::lower_bound(f.sorted.begin(), f.sorted.end(), wanted,
                               [](const auto& entry, const auto& key) { return entry.first < key; });
    benchmark::DoNotOptimize(it);
    if (++i == f.order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SortedVectorLookup);

// 100,000 new keys appended to one bucket file, merged into a new version
// each time its update section fills, as the shared index does. Each round
// has a folder of its own, all removed at the end: the index never renames
// over nor deletes a version while it appends, and files freed just before
// make the disk's discards and the choice of new inodes dearer.
void BM_IndexAppendUpdates(benchmark::State& state) {
  const std::string parent = MakeDir();
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = parent + "/" + std::to_string(round);
    if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    state.ResumeTiming();
    KeyMappingTable table(dir.c_str(), 0);
    table.CreateEmpty(uint64_t{1} << 38, 30, 1);
    table.Bind(1);
    for (uint32_t i = 0; i < kUpdates; ++i) {
      ContainerKey key = NumberedKey(i + round * kUpdates);
      ContainerFileSpan span{uint64_t{i} * 4096, 4000};
      CE result;
      while ((result = table.AppendUpdate(key, KMU_ADD_RESIDENT, &span)) == CE_internal_UPDATE_SECTION_FULL) {
        uint32_t version = 0;
        table.WriteNewVersion(&version);
        table.Bind(version);
      }
      benchmark::DoNotOptimize(result);
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  state.SetBytesProcessed(state.iterations() * kUpdates * 24);
  std::system(("rm -rf '" + parent + "'").c_str());
}
// The CPU time of the whole process: a merge hashes on a thread of its own.
BENCHMARK(BM_IndexAppendUpdates)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PwriteSameBytes(benchmark::State& state) {
  std::string dir = MakeDir();
  const std::string path = dir + "/plain";
  uint8_t entry[24] = {1, 2, 3};
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (uint32_t i = 0; i < kUpdates; ++i) {
      std::memcpy(entry + 4, &i, 4);
      benchmark::DoNotOptimize(::pwrite(fd, entry, sizeof entry, off_t{i} * 24));
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  state.SetBytesProcessed(state.iterations() * kUpdates * 24);
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_PwriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
