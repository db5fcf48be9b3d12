// Archive index lookups and group merges on files, against the floor of
// reading (and, for lookups, hashing) the same bytes once.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/game/static_archive/testsupport/IndexBuilder.h"
#include "kavo/static_archive/StaticArchiveIndex.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

namespace {

using namespace kavo;

constexpr uint32_t kBigEntries = 1000000;
// Merge input: 500 indices of 10000 entries, 5,000,000 keys in total, so key numbers fit easily in
// uint32_t.
constexpr uint32_t kArchives = 500;
constexpr uint32_t kArchiveEntries = 10000;

std::string MakeDir() {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string of our own.
  std::string pattern = (std::filesystem::temp_directory_path() / "qh-archive-index-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// Writes keys n = first.. first + count - 1 through the library's writer.
Key WriteIndex(const std::string& path, uint32_t first, uint32_t count) {
  std::vector<Key> keys(count);
  std::vector<FileSpan> spans(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string k = test::TestKey(first + i);
    keys[i] = Key(k.data(), k.size());
    // Sizes cycle through 100 to 4099 while offsets step by 4096, so a few neighbouring spans
    // overlap. That does no harm here, as only the index is written and no archive data stands
    // behind the spans.
    spans[i] = {4096ull * i, 100 + i % 4000};
  }
  // The parameters hold bare pointers into the two vectors, which must therefore outlive the Write
  // call.
  ArchiveIndexWriteParams p;
  p.entryCount = count;
  p.keys = keys.data();
  p.spans = spans.data();
  Key key;
  StaticArchiveIndex::Write(p, path.c_str(), &key);
  return key;
}

std::string ReadAll(const std::string& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  int fd = open(path.c_str(), O_RDONLY);
  size_t done = 0;
  // read may return fewer bytes than asked for, so the loop goes on from where the last call
  // stopped.
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return bytes;
}

struct BigIndex {
  std::string dir = MakeDir();
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path = dir + "/big.index";
  std::vector<Key> shuffled;
  BigIndex() {
    WriteIndex(path, 0, kBigEntries);
    for (uint32_t i = 0; i < kBigEntries; ++i) {
      std::string k = test::TestKey(i);
      shuffled.emplace_back(k.data(), k.size());
    }
    // Every key of the index appears once, so each lookup is a hit. The fixed seed repeats the
    // same order from run to run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  }
  ~BigIndex() { std::filesystem::remove_all(dir); }
};

// Built on the first call, which the benchmarks make before their timed loop, then shared by them.
// Its folder is removed at program exit.
BigIndex& Big() {
  static BigIndex b;
  return b;
}

void BM_ReadAndMd5Index(benchmark::State& state) {
  BigIndex& b = Big();
  for (auto _ : state) {
    std::string bytes = ReadAll(b.path);
    uint8_t digest[16];
    ComputeMD5(digest, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(digest);
  }
  // Counted in entries, as in BM_FindManyAll, so the two rates compare per key.
  state.SetItemsProcessed(state.iterations() * kBigEntries);
}
BENCHMARK(BM_ReadAndMd5Index)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindManyAll(benchmark::State& state) {
  BigIndex& b = Big();
  std::vector<FileSpan> spans(kBigEntries);
  for (auto _ : state) {
    // A new object for each iteration, so opening is part of the time and nothing kept in an
    // earlier object can help.
    Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
    if (index->OpenPath(b.path.c_str()) != E_SUCCESS) state.SkipWithError("open failed");
    // Clears the results of the previous iteration; this small cost is timed too.
    std::fill(spans.begin(), spans.end(), FileSpan{});
    if (index->FindMany(spans.data(), b.shuffled.data(), kBigEntries) != E_SUCCESS) state.SkipWithError("failed");
    benchmark::DoNotOptimize(spans.data());
  }
  state.SetItemsProcessed(state.iterations() * kBigEntries);
}
BENCHMARK(BM_FindManyAll)->Unit(benchmark::kMillisecond)->Iterations(5);

// Cold means a new index object for each lookup; the system's file cache is not emptied. Each
// iteration takes the next shuffled key and wraps round after the last.
void BM_FindOneCold(benchmark::State& state) {
  BigIndex& b = Big();
  size_t next = 0;
  for (auto _ : state) {
    Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
    index->OpenPath(b.path.c_str());
    FileSpan span;
    if (index->Find(span, b.shuffled[next++ % kBigEntries], nullptr) != E_SUCCESS) state.SkipWithError("failed");
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_FindOneCold)->Unit(benchmark::kMicrosecond);

struct ManyIndices {
  std::string dir = MakeDir();
  std::vector<Key> keys;
  std::vector<std::string> paths;
  ManyIndices() {
    for (uint32_t a = 0; a < kArchives; ++a) {
      std::string path = dir + "/tmp.index";
      // The key ranges do not overlap: archive 2 holds keys 20000 to 29999, and the last archive
      // ends at 4999999. The file is named after the key that Write returns, so it is written
      // under a temporary name and renamed afterwards.
      Key key = WriteIndex(path, a * kArchiveEntries, kArchiveEntries);
      std::string final = dir + "/" + key.ToHexString() + ".index";
      std::filesystem::rename(path, final);
      keys.push_back(key);
      paths.push_back(final);
    }
  }
  ~ManyIndices() { std::filesystem::remove_all(dir); }
};

ManyIndices& Many() {
  static ManyIndices m;
  return m;
}

// The floor for BM_GroupMerge: the same input files read whole, one after another, without hashing
// or merging.
void BM_ReadAllInputs(benchmark::State& state) {
  ManyIndices& m = Many();
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& p : m.paths) total += ReadAll(p).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kArchives * kArchiveEntries);
}
BENCHMARK(BM_ReadAllInputs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GroupMerge(benchmark::State& state) {
  ManyIndices& m = Many();
  for (auto _ : state) {
    Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
    if (StaticArchiveIndexGroup::Create(group, m.dir.c_str(), Key(), m.keys.data(), kArchives, nullptr) != E_SUCCESS)
      state.SkipWithError("merge failed");
    // Deletes the merged index off the clock, so the next iteration does not start with this one's
    // output in the folder. The group itself is released at the end of the loop body, after timing
    // has resumed.
    state.PauseTiming();
    char path[2048];
    if (group && group->GetIndexPath(path, group->GroupKey())) std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kArchives * kArchiveEntries);
}
BENCHMARK(BM_GroupMerge)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
