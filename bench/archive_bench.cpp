// Reading a file out of an archive against the same work done by hand: a
// compressed file in 4 KiB zlib sectors with MD5 blocks against inflating
// its sectors and hashing its blocks in memory, and a stored file against
// pread of the same bytes.
//
// Archives of many files (1k to 256k names): enumerating and verifying
// them, and adding one file, against sorting the same names case-insensitively
// in memory (what any sorted name list costs) and against writing and syncing
// as many bytes as the archive holds (what rewriting its tail can cost at most).
// Enumerating and verifying again with the CPU caches emptied before each run
// (the Cold cases) shows how much of their growth per name is only that the
// tables of the smaller archives stay in the caches from one run to the next,
// as does a plain pass over the same tables (the peer of verifying again);
// opening and enumerating or verifying shows the first use of a newly opened
// archive, which makes its name list.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/api/ArchiveCreate.h"
#include "archive/api/ArchiveOpen.h"
#include "archive/api/Enumerator.h"
#include "archive/api/FileCreate.h"
#include "archive/api/FileServices.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"
#include "base/hash/MD5.h"

namespace {

constexpr size_t kFileSize = 256u << 20;
constexpr uint32_t kSectorShift = 3;  // 4 KiB sectors
constexpr uint32_t kSectorSize = 512u << kSectorShift;
constexpr int32_t kMD5Block = 0x4000;
constexpr uint32_t kChunk = 32u << 20;  // reads of 32 MiB: few partial MD5 blocks at the edges

std::string Content() {
  std::string s;
  s.reserve(kFileSize);
  uint32_t x = 99;
  while (s.size() < kFileSize) {
    x = x * 1103515245 + 12345;
    s += "record " + std::to_string(x % 100000) + (x % 4 == 0 ? std::string(x % 64, ' ') : "") + ";";
  }
  s.resize(kFileSize);
  return s;
}

struct Fixture {
  std::string folder;
  std::string compressedPath, storedPath;
  archive_testing::StoredFile compressed;  // the sectors as stored
  uint64_t storedOffset = 0;               // where the stored file's bytes lie in its archive

  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
  ~Fixture() {
    std::remove(compressedPath.c_str());
    std::remove(storedPath.c_str());
    rmdir(folder.c_str());
  }

 private:
  Fixture() {
    char pattern[] = "/tmp/qh-archive-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    const std::string content = Content();
    archive_testing::ArchiveLayout layout;
    layout.version = 3;
    layout.sectorShift = kSectorShift;
    layout.rawChunkSize = kMD5Block;
    archive_testing::BuilderFile file;
    file.name = "big.bin";
    file.data = content;
    file.sectored = true;
    file.methods = {{0x02, 0}};
    layout.files = {file};
    archive_testing::BuiltArchive built = archive_testing::BuildArchive(layout);
    compressed = built.stored[0];
    compressedPath = folder + "/compressed.uvk";
    Write(compressedPath, built.bytes);

    archive_testing::ArchiveLayout plain;
    plain.files = {{"big.bin", content}};
    built = archive_testing::BuildArchive(plain);
    storedOffset = built.headerOffset + built.filePositions[0];
    storedPath = folder + "/stored.uvk";
    Write(storedPath, built.bytes);
  }
  static void Write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
};

void ReadThroughArchive(benchmark::State& state, const std::string& path) {
  SFileSetRepairDisabled(true);
  ArchiveHandle handle = 0;
  if (!archive_testing::OpenArchivePath(path, 0x800, &handle)) std::abort();
  Archive* archive = GetArchivePtr(handle, true);
  const int32_t hash = FindHashEntry(archive, "big.bin", true);
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    System_Ulvik::FileStream* stream =
        System_Ulvik::OpenArchiveFileStream(archive, "big.bin", archive->hashes[hash].blockIndex, 0);
    for (uint64_t offset = 0; offset < kFileSize; offset += kChunk) {
      uint32_t count = kChunk;
      if (!stream->Read(buffer.data(), offset, &count) || count != kChunk) std::abort();
    }
    benchmark::DoNotOptimize(buffer.data());
    stream->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  ReleaseArchive(archive);
  SFileCloseArchive(handle);
}

void BM_ReadCompressedFile(benchmark::State& state) { ReadThroughArchive(state, Fixture::Get().compressedPath); }

// The same sectors inflated with zlib and their stored bytes hashed in MD5 blocks.
void BM_InflateSectors(benchmark::State& state) {
  const archive_testing::StoredFile& file = Fixture::Get().compressed;
  const std::string& stored = file.bytes;
  std::vector<uint8_t> out(kSectorSize);
  for (auto _ : state) {
    for (size_t at = 0; at < stored.size(); at += kMD5Block) {
      const auto digest = Corvanta::Hash::MD5(stored.data() + at, std::min<size_t>(kMD5Block, stored.size() - at));
      benchmark::DoNotOptimize(digest);
    }
    for (size_t i = 0; i + 1 < file.table.size(); ++i) {
      const uint32_t length = file.table[i + 1] - file.table[i];
      uLongf produced = kSectorSize;
      if (length == kSectorSize) continue;  // stored sector: nothing to inflate
      if (uncompress(out.data(), &produced, reinterpret_cast<const Bytef*>(stored.data() + file.table[i] + 1),
                     length - 1) != Z_OK)
        std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_ReadStoredFile(benchmark::State& state) { ReadThroughArchive(state, Fixture::Get().storedPath); }

void BM_PreadStoredBytes(benchmark::State& state) {
  const Fixture& fixture = Fixture::Get();
  const int fd = open(fixture.storedPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < kFileSize; offset += kChunk)
      if (pread(fd, buffer.data(), kChunk, static_cast<off_t>(fixture.storedOffset + offset)) != kChunk) std::abort();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  close(fd);
}

// ---- archives of many files ----

std::string FileName(uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "Data\\Set%02u\\Folder%03u\\file%07u.dat", i % 7, i / 256 % 1000, i);
  return name;
}

bool WholeFile(const std::string& path, std::string* bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buffer[1 << 16];
  size_t n = 0;
  bytes->clear();
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->append(buffer, n);
  std::fclose(f);
  return true;
}

void PutFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    std::abort();
}

// One archive of `count` three-byte files, written by the library itself.
struct ManyFiles {
  std::string folder;
  std::string path;
  std::string bytes;  // the archive as written, to start every add from
  std::vector<std::string> names;

  static ManyFiles& Get(uint32_t count) {
    static std::map<uint32_t, std::unique_ptr<ManyFiles>> made;
    std::unique_ptr<ManyFiles>& slot = made[count];
    if (!slot) slot.reset(new ManyFiles(count));
    return *slot;
  }
  ~ManyFiles() {
    std::remove(path.c_str());
    rmdir(folder.c_str());
  }

 private:
  explicit ManyFiles(uint32_t count) {
    char pattern[] = "/tmp/qh-archive-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    path = folder + "/many.uvk";
    SFileSetRepairDisabled(true);
    ArchiveHandle archive = 0;
    if (!SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr)) std::abort();
    for (uint32_t i = 0; i < count; ++i) {
      names.push_back(FileName(i));
      ArchiveFileHandle* file = nullptr;
      uint32_t written = 0;
      if (!SFileCreateFile(archive, names.back().c_str(), 3, 0, &file) || !SFileWriteFile(file, "abc", 3, &written) ||
          !SFileCloseFile(file))
        std::abort();
    }
    if (!SFileCloseArchive(archive) || !WholeFile(path, &bytes)) std::abort();
  }
};

ArchiveHandle OpenMany(const ManyFiles& many, uint32_t flags) {
  ArchiveHandle handle = 0;
  if (!SFileOpenArchive(many.path.c_str(), 1, flags, &handle)) std::abort();
  return handle;
}

size_t EnumerateAll(ArchiveHandle handle) {
  char name[1025];
  Corvanta::Ulvik::Enumerator* enumerator = nullptr;
  if (!SFileOpenArchiveEnumerator(handle, nullptr, 0x3, &enumerator)) std::abort();
  size_t listed = 0;
  while (Corvanta::Ulvik::EnumeratorNext(enumerator, name, sizeof name) == 2) ++listed;
  SFileCloseArchiveEnumerator(enumerator);
  return listed;
}

// Reads and writes three times the last-level cache, so that nothing used
// before is left in any cache.
void EmptyCaches() {
  static std::vector<uint64_t> sweep((96u << 20) / sizeof(uint64_t));
  for (size_t i = 0; i < sweep.size(); i += 8) ++sweep[i];
  benchmark::DoNotOptimize(sweep.data());
}

// Runs `work` on the archive of the state's size, opened once, with the
// caches emptied before each run when `cold`.
template <typename Work>
void OnOpenArchive(benchmark::State& state, bool cold, Work work) {
  const ManyFiles& many = ManyFiles::Get(static_cast<uint32_t>(state.range(0)));
  const ArchiveHandle handle = OpenMany(many, 0x800);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      EmptyCaches();
      state.ResumeTiming();
    }
    if (!work(handle, many)) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * many.names.size()));
  SFileCloseArchive(handle);
}

bool ListsAll(ArchiveHandle handle, const ManyFiles& many) { return EnumerateAll(handle) == many.names.size(); }
bool Verifies(ArchiveHandle handle, const ManyFiles&) { return SFileVerifyArchive(handle); }

void BM_EnumerateArchive(benchmark::State& state) { OnOpenArchive(state, false, ListsAll); }
void BM_EnumerateArchiveCold(benchmark::State& state) { OnOpenArchive(state, true, ListsAll); }
void BM_VerifyArchive(benchmark::State& state) { OnOpenArchive(state, false, Verifies); }
void BM_VerifyArchiveCold(benchmark::State& state) { OnOpenArchive(state, true, Verifies); }

// Opening and then enumerating or verifying once: the name list is made
// for every open.
template <typename Work>
void OnNewlyOpenedArchive(benchmark::State& state, Work work) {
  const ManyFiles& many = ManyFiles::Get(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    const ArchiveHandle handle = OpenMany(many, 0x800);
    if (!work(handle, many)) std::abort();
    SFileCloseArchive(handle);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * many.names.size()));
}

void BM_OpenAndEnumerateArchive(benchmark::State& state) { OnNewlyOpenedArchive(state, ListsAll); }
void BM_OpenAndVerifyArchive(benchmark::State& state) { OnNewlyOpenedArchive(state, Verifies); }

// Runs `pass` over the record of the archive of the state's size, opened
// and enumerated once, so that it holds its kept name list.
template <typename Pass>
void OnArchiveRecord(benchmark::State& state, Pass pass) {
  const ManyFiles& many = ManyFiles::Get(static_cast<uint32_t>(state.range(0)));
  const ArchiveHandle handle = OpenMany(many, 0x800);
  if (!ListsAll(handle, many)) std::abort();
  Archive* archive = GetArchivePtr(handle, true);
  for (auto _ : state) pass(*archive);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * many.names.size()));
  ReleaseArchive(archive);
  SFileCloseArchive(handle);
}

// The peer of enumerating an archive whose name list is kept: the same
// names, in the list's order, measured and copied out one by one.
void BM_CopyListedNames(benchmark::State& state) {
  OnArchiveRecord(state, [](const Archive& archive) {
    char name[1025];
    for (const NameListEntry& entry : *archive.nameList) {
      const size_t length = std::min(std::strlen(entry.name), sizeof name - 1);
      std::memcpy(name, entry.name, length);
      name[length] = '\0';
      benchmark::DoNotOptimize(name);
    }
  });
}

// The peer of verifying an archive whose name list is kept: one pass over
// the same hash and block tables in memory, adding up the fields verifying
// looks at. What this loses per name as the archive grows is the caches'.
void BM_ScanTables(benchmark::State& state) {
  OnArchiveRecord(state, [](const Archive& archive) {
    uint64_t sum = 0;
    for (const HashEntry& entry : archive.hashes) sum += entry.blockIndex;
    for (const BlockEntry& entry : archive.blocks) sum += entry.position + entry.storedSize + entry.flags;
    benchmark::DoNotOptimize(sum);
  });
}

// The peer of both: the names sorted without regard to case.
void BM_SortNames(benchmark::State& state) {
  const ManyFiles& many = ManyFiles::Get(static_cast<uint32_t>(state.range(0)));
  std::vector<const char*> names;
  for (auto _ : state) {
    names.clear();
    for (const std::string& name : many.names) names.push_back(name.c_str());
    std::reverse(names.begin(), names.end());
    std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return strcasecmp(a, b) < 0; });
    benchmark::DoNotOptimize(names.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * many.names.size()));
}

// Opening for writing, adding a three-byte file and closing: the whole
// write of the changes (listfile, attributes, tables, header, backup).
void BM_AddOneFile(benchmark::State& state) {
  ManyFiles& many = ManyFiles::Get(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    PutFile(many.path, many.bytes);
    state.ResumeTiming();
    const ArchiveHandle handle = OpenMany(many, 0x10);
    ArchiveFileHandle* file = nullptr;
    uint32_t written = 0;
    if (!SFileCreateFile(handle, "added.txt", 3, 0, &file) || !SFileWriteFile(file, "new", 3, &written) ||
        !SFileCloseFile(file) || !SFileCloseArchive(handle))
      std::abort();
  }
  PutFile(many.path, many.bytes);
}

// The peer: as many bytes as the archive holds written and synced.
void BM_WriteArchiveSizedFile(benchmark::State& state) {
  const ManyFiles& many = ManyFiles::Get(static_cast<uint32_t>(state.range(0)));
  const std::string path = many.folder + "/peer.bin";
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || pwrite(fd, many.bytes.data(), many.bytes.size(), 0) != static_cast<ssize_t>(many.bytes.size()) ||
        fsync(fd) != 0)
      std::abort();
    close(fd);
  }
  std::remove(path.c_str());
}

void ManyFileCounts(benchmark::internal::Benchmark* b) {
  for (const int64_t count : {1024, 8192, 16384, 65535, 262144}) b->Arg(count);
}

}  // namespace

BENCHMARK(BM_EnumerateArchive)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnumerateArchiveCold)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAndEnumerateArchive)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyArchive)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyArchiveCold)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAndVerifyArchive)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyListedNames)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanTables)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortNames)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddOneFile)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteArchiveSizedFile)->Apply(ManyFileCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadCompressedFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateSectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadStoredFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadStoredBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
