// Rebuilding a container index from the record headers of its data files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kavo/container/ContainerHandler.h"
#include "kavo/container/ContainerIndex.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/container/ContainerStorage.h"
#include "kavo/static_archive/StaticArchiveIndex.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/tools/Repair.h"

namespace kavo {
namespace {

// Spreads the number over the whole key: byte i is n * 17 + i, cut to 8 bits, so key 1 starts 17,
// 18, 19 and key 2 starts 34, 35, 36. The five keys used here differ from their first byte on.
ContainerKey KeyOf(uint8_t n) {
  ContainerKey k;
  for (uint8_t i = 0; i < ContainerKey::kSize; ++i) k.bytes[i] = static_cast<uint8_t>(n * 17 + i);
  return k;
}

TEST(StorageRepairTest, RebuildMapsEveryRecordExceptOverlappingOnes) {
  test::TempDir dir;
  test::LogCapture log;
  struct Record {
    uint8_t key;
    uint64_t location;
    uint32_t size;
    bool kept;
  };
  // The third record's span reaches into the fourth: space that was freed
  // and reused, so neither copy can be trusted.
  const std::vector<Record> records = {
      {1, 480, 1000, true}, {2, 1480, 300, true}, {3, 4096, 4000, false}, {4, 8000, 200, false}, {5, 9000, 64, true}};
  {
    // The storage lives only in this block, so it is destroyed before the rebuild opens its own
    // over the same folder.
    ContainerStorage storage(dir.path().c_str(), ContainerHandler::kSegmentCount, ContainerHandler::kSegmentBits,
                             false);
    for (const Record& r : records) {
      std::vector<uint8_t> bytes(r.size, static_cast<uint8_t>(r.key));
      // The rebuild passes over a content record not marked kDataComplete. With the mark set on
      // all five, overlap alone decides which are kept.
      RecordHeader::Build(bytes.data(), KeyOf(r.key).bytes, ContainerKey::kSize, {r.location, r.size},
                          RecordHeader::kContentChannel, RecordHeader::kDataComplete);
      ASSERT_EQ(storage.Write(bytes.data(), r.location, r.size), E_SUCCESS);
    }
  }
  ASSERT_TRUE(RebuildContainerIndex(dir.path().c_str())) << log.All();
  ContainerIndex* index = nullptr;
  // Opened without CREATE_RECONSTRUCT, as a fresh index object: the mappings checked below are
  // those the rebuild left in the folder, not its state in memory.
  ASSERT_EQ(CreateContainerIndex(&index, dir.path().c_str(), 0, ContainerHandler::kMaxSize,
                                 ContainerHandler::kSegmentBits, ContainerHandler::kHeaderSize),
            CCE_SUCCESS);
  // Record 1 ends at 480 + 1000 = 1480, just where record 2 starts; touching is no overlap, so
  // both stay. Record 3 ends at 4096 + 4000 = 8096, past 8000: it is dropped for reaching into its
  // successor, and record 4 for starting before the furthest end so far. Record 4 ends at 8200,
  // which leaves record 5 at 9000 clear.
  for (const Record& r : records) {
    ContainerFileSpan span;
    EXPECT_EQ(index->GetKeyMapping(&span, KeyOf(r.key), 0), r.kept) << int{r.key};
    if (r.kept) {
      EXPECT_EQ(span.offset, r.location);
      EXPECT_EQ(span.size, r.size);
    }
  }
  DestroyContainerIndex(index);
}

TEST(StorageRepairTest, OnlyMarkedStorageIsRepairedAndTheMarkGoes) {
  test::TempDir dir;
  EXPECT_TRUE(RepairLocalStorage(dir.path().c_str()));  // nothing marked: nothing done
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The rebuild binds its index in "data" below the storage folder. "indices" and "config" are
  // absent, so their scans are skipped, and a rebuild that finds no records still succeeds and
  // lets the mark be removed.
  std::filesystem::create_directories(dir / "data");
  ASSERT_TRUE(WriteRepairMarker(dir.path().c_str(), REPAIR_CONTAINER_DAMAGED));
  EXPECT_TRUE(RepairLocalStorage(dir.path().c_str()));
  EXPECT_FALSE(HasRepairMarker(dir.path().c_str(), nullptr));
}

// Content computed from i alone, so a read can be compared without keeping what was written. Sizes
// run from 1 to 20000 bytes: 1 for i = 0, 7920 for i = 1, 3758 for i = 3.
std::vector<uint8_t> Content(uint32_t i) {
  std::vector<uint8_t> v(1 + (i * 7919u) % 20000);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(i * 131 + k * 7);
  return v;
}

// The low 16 bits of i replace the first two bytes, low byte first, so keys stay distinct up to i
// = 65535.
Key ContentKey(uint32_t i) {
  Key k = Key::FromHex("00112233445566778899aabbccddeeff");
  k.bytes[0] = static_cast<uint8_t>(i);
  k.bytes[1] = static_cast<uint8_t>(i >> 8);
  return k;
}

// Allocates the key and writes all of its content in a single query; maxSize and the span both
// equal the content's size.
QueryResult Store(IQueryHandler* h, uint32_t i) {
  std::vector<uint8_t> data = Content(i);
  QueryParams q;
  q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  q.key = ContentKey(i);
  q.maxSize = data.size();
  q.span = {0, data.size()};
  q.data = data.data();
  return h->Query(q);
}

// A failed read gives an empty vector, which never equals Content(i) because that holds at least
// one byte. A short read is cut to the bytes delivered, so it shows as a mismatch too.
std::vector<uint8_t> Load(IQueryHandler* h, uint32_t i) {
  std::vector<uint8_t> out(Content(i).size());
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = ContentKey(i);
  q.span = {0, out.size()};
  q.data = out.data();
  const QueryResult r = h->Query(q);
  if (r.error != E_SUCCESS) return {};
  out.resize(r.bytes);
  return out;
}

// A container that lost its index files: it refuses to open and marks the
// storage; the repair rebuilds the index, and records written afterwards
// never land on the old ones.
TEST(StorageRepairTest, ARebuiltContainerKeepsItsRecordsWhenNewOnesAreWritten) {
  // The container sits in "data" while the repair marker belongs to the folder above it, so the
  // marker calls and the repair take dir and the handler takes data.
  test::TempDir dir;
  test::LogCapture log;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  ContainerHandlerParams p;
  p.path = data;
  Error e = E_SUCCESS;
  ContainerHandler* h = CreateContainerHandler(p, &e);
  ASSERT_TRUE(h) << GetErrorName(e);
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(Store(h, i).error, E_SUCCESS) << i;
  // The handler is released before the index files are removed from under it. The data files stay,
  // and their record headers are all the rebuild has to work from.
  h->Release();
  for (const auto& f : std::filesystem::recursive_directory_iterator(data))
    if (f.path().extension() == ".idx") std::filesystem::remove(f.path());

  EXPECT_EQ(CreateContainerHandler(p, &e), nullptr);
  ASSERT_TRUE(HasRepairMarker(dir.path().c_str(), nullptr));
  ASSERT_TRUE(RepairLocalStorage(dir.path().c_str())) << log.All();
  EXPECT_FALSE(HasRepairMarker(dir.path().c_str(), nullptr));
  h = CreateContainerHandler(p, &e);
  ASSERT_TRUE(h) << GetErrorName(e) << log.All();
  for (uint32_t i = 40; i < 80; ++i) ASSERT_EQ(Store(h, i).error, E_SUCCESS) << i;
  // Reading the first 40 again after the second 40 were written is what would reveal a new record
  // placed over an old one.
  for (uint32_t i = 0; i < 80; ++i) EXPECT_EQ(Load(h, i), Content(i)) << i;
  h->Release();
}

// Keeps the kind and bare file name of each problem, in the order reported; the temporary folder's
// path is left out so that names compare directly.
struct Problems : RepairListener {
  std::vector<std::pair<int, std::string>> seen;
  bool OnFileProblem(int kind, const char* path) override {
    seen.emplace_back(kind, std::filesystem::path(path).filename().string());
    return true;
  }
  bool OnProgress(const char*, uint64_t, uint64_t, uint32_t) override { return true; }
};

// A damaged block of entries is found even where the table of contents
// still checks: such an index would hide the keys of that block.
TEST(StorageRepairTest, AnIndexFolderScanChecksEveryBlock) {
  test::TempDir dir;
  std::vector<Key> keys;
  std::vector<FileSpan> spans;
  // First bytes 0, 40, 80, 120 and 160 keep the keys distinct and ascending; the spans lie end to
  // end, 1000 bytes each.
  for (uint8_t i = 0; i < 5; ++i) {
    keys.push_back(Key::FromHex("00112233445566778899aabbccddeeff"));
    keys.back().bytes[0] = static_cast<uint8_t>(i * 40);
    spans.push_back({uint64_t{i} * 1000, 1000});
  }
  ArchiveIndexWriteParams p;
  // The parameters hold pointers into both vectors, so they are set only after the last push_back,
  // which could have moved the elements.
  p.entryCount = static_cast<uint32_t>(keys.size());
  p.keys = keys.data();
  p.spans = spans.data();
  Key key;
  const std::string written = dir / "written";
  ASSERT_EQ(StaticArchiveIndex::Write(p, written.c_str(), &key), E_SUCCESS);
  std::string bytes = test::ReadFile(written);
  // Removed so that the folder scanned holds just the two copies made below.
  std::filesystem::remove(written);
  const std::string good = key.ToHexString() + ".index", bad = std::string(32, 'a') + ".index";
  std::ofstream(dir / good, std::ios::binary) << bytes;
  bytes[200] = static_cast<char>(bytes[200] ^ 1);  // inside the first block
  std::ofstream(dir / bad, std::ios::binary) << bytes;
  Problems problems;
  CheckIndexFolder(dir.path().c_str(), &problems, true);
  ASSERT_EQ(problems.seen.size(), 1u);
  EXPECT_EQ(problems.seen[0], std::make_pair(int{RepairListener::kFileFailedCheck}, bad));
  EXPECT_FALSE(std::filesystem::exists(dir / bad));
  EXPECT_TRUE(std::filesystem::exists(dir / good));
}

}  // namespace
}  // namespace kavo
