/*
 * Tests the container index from its file names up to the interface callers use. The bucket, span
 * and name tests call static helpers of ContainerBaseIndex, and the directory scan runs through a
 * stub subclass. The read-only tests first build one table file per bucket in a temporary
 * directory, append updates to them, and then open the result through CreateContainerIndex. The
 * tables must exist before updates are added, and both steps must use the same version.
 */
#include "kavo/container/ContainerIndex.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/string/testsupport/BuiltLocale.h"
#include "kavo/game/container/ContainerBaseIndex.h"
#include "kavo/game/container/KeyMappingTable.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Copies the integer in host byte order, so on a little-endian machine KeyOf(1) begins 01 00 00 00
// and small values differ in the first byte. The tag goes into the fifth byte.
ContainerKey KeyOf(uint32_t i, uint8_t tag = 0) {
  ContainerKey key;
  std::memcpy(key.bytes, &i, 4);
  key.bytes[4] = tag;
  return key;
}

// Only the shared parts of the base are exercised through this.
class BaseIndex : public ContainerBaseIndex {
 public:
  using ContainerBaseIndex::ContainerBaseIndex;
  bool GetIndexInfo(ContainerIndexInfo*) override { return true; }
  CE RemoveKeys(uint32_t, uint32_t, const uint8_t* const*, uint32_t, const RemovalCallback&, uint8_t) override {
    return CE_FAILURE;
  }
  CE Flush() override { return CE_FAILURE; }
  CE AllocateKeyMapping(ContainerFileSpan*, const ContainerKey&, uint32_t, const AllocationCallback&,
                        uint8_t) override {
    return CE_FAILURE;
  }
  CE AllocateSegmentHeaders(uint8_t*, const uint8_t*, uint8_t, uint8_t, uint8_t) override { return CE_FAILURE; }
  CE InsertKeyMapping(const ContainerKey&, const ContainerFileSpan&, bool, uint8_t) override { return CE_FAILURE; }
  CE CompleteReconstruction() override { return CE_FAILURE; }
  CE SetResidency(const ContainerKey&, const ContainerFileSpan&, bool, uint8_t) override { return CE_FAILURE; }
  CE CheckResidency(const ContainerKey&, const ContainerFileSpan&, uint8_t) override { return CE_FAILURE; }
  CE GetResidencySpans(const ContainerKey&, const ContainerFileSpan&, bool, ContainerFileSpan*, uint32_t, uint32_t*,
                       uint8_t) override {
    return CE_FAILURE;
  }
  bool GetKeyMapping(ContainerFileSpan*, const ContainerKey&, uint8_t) override { return false; }
  bool EnumerateKeyMappings(ContainerKey*, ContainerFileSpan*, uint32_t*) override { return false; }
  bool GetKeyStates(const uint8_t* const*, uint32_t, uint32_t, ContainerKeyState*, uint8_t) override { return false; }
};

// Gives each test a temporary directory and the means to fill it with index files. A failed ASSERT
// in a helper leaves that helper but not the test, so later failures may merely follow from an
// earlier one.
class ContainerIndexTest : public ::testing::Test {
 protected:
  // An empty file of each bucket at the version, then the given updates.
  void MakeIndex(uint32_t version = 1) {
    for (uint32_t b = 0; b < 16; ++b) {
      KeyMappingTable table(dir_.path().c_str(), b);
      // The 30 segment bits given here are what GetIndexInfo is later expected to report.
      ASSERT_EQ(table.CreateEmpty(uint64_t{1} << 38, 30, version), CE_SUCCESS);
    }
  }
  // Binds the table afresh for one update. The bucket is computed for channel 0, so lookups in the
  // tests pass channel 0 as well.
  void Add(const ContainerKey& key, uint8_t status, ContainerFileSpan span, uint32_t version = 1) {
    KeyMappingTable table(dir_.path().c_str(), ContainerBaseIndex::GetBucket(key.bytes, 0));
    ASSERT_EQ(table.Bind(version), CE_SUCCESS);
    ASSERT_EQ(table.AppendUpdate(key, status, &span), CE_SUCCESS);
  }
  void Touch(const std::string& name) { dir_.WriteFile(name, "x"); }
  test::TempDir dir_;
};

// The nibbles of 0x5A combine to 5 ^ 10 = 15, and the zero bytes add nothing. Channel 1 moves that
// to 16, which wraps round to bucket 0.
TEST_F(ContainerIndexTest, TheChannelShiftsTheBucket) {
  uint8_t key[9] = {0x5A, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ContainerBaseIndex::GetBucket(key, 0), 15u);
  EXPECT_EQ(ContainerBaseIndex::GetBucket(key, 1), 0u);
  uint8_t other[9] = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0xFF};
  // The two prefix bytes give 0x12 ^ 0x34 = 0x26, and folding its high nibble onto the low one
  // gives 6 ^ 2 = 4.
  EXPECT_EQ(ContainerBaseIndex::GetBucketOfPrefix(other, 2, 0), ((0x26 ^ 0x02) & 15u));
}

// Each file holds a single byte, so the outcome rests on names: two hex digits of bucket, eight of
// version, then the extension. The list mixes in numbers one digit too short and too long, and a
// bucket of 0x1f.
TEST_F(ContainerIndexTest, TheScanKeepsTheTwoNewestAndResolvesStagedFiles) {
  for (const char* name :
       {"0400000001.idx", "0400000002.idx", "0400000003.idx", "0A00000007.IDX", "040000001.idx", "04000000001.idx",
        "1f00000001.idx", "0500000004.idx", "0500000005._idx", "0600000006.idx", "0600000005._idx", "0600000004._idx"})
    Touch(name);
  uint32_t newest[16], previous[16];
  {
    BaseIndex keep(dir_.path().c_str());
    // Bucket 5 has a staged version 5 above its index version 4, and with both flags off the scan
    // reports this instead of adopting the file. Old index files stay too, as 0400000001.idx
    // shows.
    EXPECT_EQ(keep.ScanIndexDirectory(newest, previous, false, false), CCE_INCOMPLETE_RECONSTRUCTION);
    EXPECT_TRUE(Exists(dir_ / "0400000001.idx"));
    EXPECT_FALSE(Exists(dir_ / "0600000004._idx"));  // a newer staged file of its bucket exists
  }
  BaseIndex index(dir_.path().c_str());
  // With both flags on, the same directory is resolved: surplus versions go and the staged file of
  // bucket 5 is taken over.
  ASSERT_EQ(index.ScanIndexDirectory(newest, previous, true, true), CCE_SUCCESS);
  EXPECT_EQ(newest[4], 3u);
  EXPECT_EQ(previous[4], 2u);
  EXPECT_FALSE(Exists(dir_ / "0400000001.idx"));
  EXPECT_TRUE(Exists(dir_ / "0400000002.idx"));
  EXPECT_EQ(newest[10], 7u);
  EXPECT_EQ(newest[5], 5u);  // the staged file adopted
  EXPECT_EQ(newest[6], 6u);
  EXPECT_FALSE(Exists(dir_ / "0600000005._idx"));  // older than the bucket's index file
  // Masking 0x1f to four bits would give 15, so a zero here shows that the out-of-range name was
  // not counted for bucket 15. The file itself is left in place.
  EXPECT_EQ(newest[15], 0u);
  EXPECT_TRUE(Exists(dir_ / "1f00000001.idx"));
  BaseIndex missing((dir_ / "none").c_str());
  EXPECT_EQ(missing.ScanIndexDirectory(newest, previous, true, false), CCE_BAD_INDEX_DIRECTORY);
}

// Spans and resident ranges are absolute offsets in the container here. The flag chooses which
// part of the query is listed: true for resident pieces, false for the gaps between them.
TEST_F(ContainerIndexTest, ResidencySpansCutTheQueryByTheResidentRanges) {
  KeyMappingState state;
  state.exists = true;
  state.location = 1000;
  state.size = 100;
  ContainerFileSpan spans[4];
  uint32_t count = 0;
  // No range has been added yet, so the whole query is one gap and the resident list is empty.
  ContainerBaseIndex::ListSpans({1010, 50}, state, false, spans, 4, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(spans[0].offset, 1010u);
  EXPECT_EQ(spans[0].size, 50u);
  ContainerBaseIndex::ListSpans({1010, 50}, state, true, spans, 4, &count);
  EXPECT_EQ(count, 0u);

  // Ranges are given as begin and end. The query 1010 to 1070 meets residents at 1010-1020 and
  // 1040-1050, which leaves the gaps 1020-1040 and 1050-1070, each 20 long.
  state.resident.Add(1000, 1020);
  state.resident.Add(1040, 1050);
  ContainerBaseIndex::ListSpans({1010, 60}, state, false, spans, 1, &count);
  EXPECT_EQ(count, 2u);  // counts beyond the capacity
  ContainerBaseIndex::ListSpans({1010, 60}, state, false, spans, 4, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(spans[0].offset, 1020u);
  EXPECT_EQ(spans[0].size, 20u);
  EXPECT_EQ(spans[1].offset, 1050u);
  EXPECT_EQ(spans[1].size, 20u);
  ContainerBaseIndex::ListSpans({1010, 60}, state, true, spans, 4, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(spans[0].offset, 1010u);
  EXPECT_EQ(spans[0].size, 10u);
}

TEST_F(ContainerIndexTest, CreationRefusesEmptyPaths) {
  // Starts from a non-null value so that the null check below proves the factory wrote to the
  // pointer. It must not be dereferenced.
  ContainerIndex* index = reinterpret_cast<ContainerIndex*>(1);
  EXPECT_EQ(CreateContainerIndex(&index, "", 0, 1ull << 38, 30, 30), CCE_INVALID_PATH);
  EXPECT_EQ(index, nullptr);
  EXPECT_EQ(CreateContainerIndex(&index, nullptr, CREATE_READ_ONLY, 0, 0, 0), CCE_INVALID_PATH);
  EXPECT_EQ(CheckContainerIndexPath(nullptr, 0), CCE_INVALID_PATH);
  EXPECT_EQ(CheckContainerIndexPath(dir_.path().c_str(), CREATE_READ_ONLY), CCE_SUCCESS);
  // The test does not create this folder, so the check has to accept a path that does not exist
  // yet.
  EXPECT_EQ(CheckContainerIndexPath((dir_ / "index").c_str(), CREATE_NO_INIT | CREATE_NO_DISCARD), CCE_SUCCESS);
  DestroyContainerIndex(nullptr);
}

// Uses one fully resident key, one with a resident hole in the middle of missing data, and one of
// size zero.
TEST_F(ContainerIndexTest, AReadOnlyIndexAnswersReadsAndRefusesChanges) {
  MakeIndex();
  const ContainerKey full = KeyOf(1), part = KeyOf(2), none = KeyOf(3);
  Add(full, KMU_ADD_RESIDENT, {1000, 100});
  Add(part, KMU_ADD_NON_RESIDENT, {2000, 100});
  // Updates give container offsets, so 2010 is byte 10 of the key that starts at 2000. The
  // residency queries below count from the start of the key instead.
  Add(part, KMU_ADD_RESIDENT_SPAN, {2010, 10});
  Add(none, KMU_ADD_NON_RESIDENT, {3000, 0});
  ContainerIndex* index = nullptr;
  ASSERT_EQ(CreateContainerIndex(&index, dir_.path().c_str(), CREATE_READ_ONLY, 0, 0, 0), CCE_SUCCESS);
  ContainerFileSpan span;
  ASSERT_TRUE(index->GetKeyMapping(&span, part, 0));
  EXPECT_EQ(span.offset, 2000u);
  EXPECT_FALSE(index->GetKeyMapping(&span, KeyOf(9), 0));
  EXPECT_EQ(index->CheckResidency(full, {10, 90}, 0), CE_SUCCESS);
  EXPECT_EQ(index->CheckResidency(part, {10, 10}, 0), CE_SUCCESS);
  // Bytes 10 to 19 are resident, so asking for one byte more reaches a missing one.
  EXPECT_EQ(index->CheckResidency(part, {10, 11}, 0), CE_NOT_RESIDENT);
  // 90 + 11 = 101 runs past the key's 100 bytes, which is an argument error and not a residency
  // answer.
  EXPECT_EQ(index->CheckResidency(part, {90, 11}, 0), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->CheckResidency(KeyOf(9), {0, 1}, 0), CE_NOT_FOUND);
  ContainerFileSpan spans[4];
  uint32_t count = 0;
  ASSERT_EQ(index->GetResidencySpans(part, {0, 100}, false, spans, 4, &count, 0), CE_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(spans[0].offset, 0u);
  EXPECT_EQ(spans[0].size, 10u);
  // The second gap begins where the resident piece ends, at 10 + 10 = 20.
  EXPECT_EQ(spans[1].offset, 20u);

  const ContainerKey absent = KeyOf(9);
  // The order is unsorted and one key appears twice, so each answer must land in the slot of its
  // own request.
  const uint8_t* keys[] = {part.bytes, absent.bytes, full.bytes, part.bytes, none.bytes};
  ContainerKeyState states[5];
  ASSERT_TRUE(index->GetKeyStates(keys, 9, 5, states, 0));
  // The expected states are 0 for an absent key, 2 for a partly resident one and 3 for a resident
  // one.
  EXPECT_EQ(states[0].state, 2u);
  EXPECT_EQ(states[0].location, 2000u);
  EXPECT_EQ(states[1].state, 0u);
  EXPECT_EQ(states[1].location, 0u);
  EXPECT_EQ(states[2].state, 3u);
  EXPECT_EQ(states[3].state, 2u);
  EXPECT_EQ(states[4].state, 3u);  // size 0 counts as resident

  ContainerIndexInfo info;
  // The structure is filled even though the call returns false. The bytes held are 100 + 100 + 0 =
  // 200, so a partly resident key counts with its full size.
  EXPECT_FALSE(index->GetIndexInfo(&info));
  EXPECT_EQ(info.keyCount, 3u);
  EXPECT_EQ(info.bytesHeld, 200u);
  EXPECT_EQ(info.segmentBits, 30u);
  ContainerKey listed[2];
  // The count carries the capacity in and the number written out, and two of the three keys fill
  // it.
  count = 2;
  EXPECT_TRUE(index->EnumerateKeyMappings(listed, nullptr, &count));
  EXPECT_EQ(count, 2u);

  // Taken before the refused calls so that the file of bucket 0 can be compared byte for byte
  // afterwards.
  const std::string before = dir_.ReadFile("0000000001.idx");
  uint8_t headers[16 * 9];
  const uint8_t* one[] = {full.bytes};
  EXPECT_EQ(index->RemoveKeys(1, 9, one, 0, nullptr, 0), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->Flush(), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->AllocateKeyMapping(&span, KeyOf(7), 10, nullptr, 0), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->AllocateSegmentHeaders(headers, full.bytes, 1, 16, 30), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->InsertKeyMapping(KeyOf(7), {0, 1}, true, 0), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->CompleteReconstruction(), CE_INVALID_ARGUMENT);
  EXPECT_EQ(index->SetResidency(part, {0, 100}, true, 0), CE_INVALID_ARGUMENT);
  EXPECT_EQ(dir_.ReadFile("0000000001.idx"), before);
  DestroyContainerIndex(index);
}

TEST_F(ContainerIndexTest, AReadOnlyIndexNeedsEveryBucketsNewestFile) {
  MakeIndex();
  ContainerIndex* index = nullptr;
  ::unlink((dir_ / "0700000001.idx").c_str());
  EXPECT_EQ(CreateContainerIndex(&index, dir_.path().c_str(), CREATE_READ_ONLY, 0, 0, 0), CCE_NO_INDEX);
  EXPECT_EQ(index, nullptr);
  // Restores the missing bucket 7. Creation runs over the fifteen remaining files as well and must
  // succeed there.
  MakeIndex();
  // A corrupt version 2 beside a good version 1: no fallback.
  dir_.WriteFile("0300000002.idx", std::string(65536, 'x'));
  EXPECT_EQ(CreateContainerIndex(&index, dir_.path().c_str(), CREATE_READ_ONLY, 0, 0, 0), CCE_CREATE_FAILED);
  EXPECT_EQ(index, nullptr);
}

// The extension's case is free; a locale whose 'I' folds past ASCII, as the
// Turkish one does, must not hide an index from the scan.
TEST(ContainerIndexNames, AnyCaseOfTheExtensionIsReadWhateverTheLocale) {
  // The locale has to be active while the names are parsed, since the test is about case folding
  // of the 'I' in the extension.
  const auto turkish = Corvanta::String::testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  struct {
    const char* name;
    bool staging;
  } cases[] = {{"0A00000007.IDX", false}, {"0A00000007.Idx", false}, {"0A00000007._IDX", true}};
  for (const auto& c : cases) {
    uint32_t bucket = 0, version = 0;
    // Starts as the opposite of the expected value, so the check fails if the parser leaves it
    // unwritten.
    bool staging = !c.staging;
    ASSERT_TRUE(ContainerBaseIndex::ParseIndexName(c.name, &bucket, &version, &staging)) << c.name;
    EXPECT_EQ(bucket, 0x0Au) << c.name;
    EXPECT_EQ(version, 7u) << c.name;
    EXPECT_EQ(staging, c.staging) << c.name;
  }
}

}  // namespace
}  // namespace kavo
