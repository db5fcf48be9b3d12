// Rebuilding a container index from the record headers of its data files.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "game/container/ContainerStorage.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/container/ContainerIndex.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/tools/Repair.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace kavo {
namespace {

// Fills the key with consecutive values from n * 17, so key 1 begins 17, 18 and key 2 begins 34,
// 35; the records' keys differ from their first byte on.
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
    // The block ends the storage's lifetime before the rebuild opens the same folder.
    ContainerStorage storage(dir.path().c_str(), ContainerHandler::kSegmentCount, ContainerHandler::kSegmentBits,
                             false);
    // Records 1 and 2 only touch: 480 + 1000 = 1480 is where the second begins, and both are kept.
    // The third ends at 4096 + 4000 = 8096, past the fourth's start at 8000, so both of those are
    // dropped.
    for (const Record& r : records) {
      std::vector<uint8_t> bytes(r.size, static_cast<uint8_t>(r.key));
      // Written over the start of the filled buffer: the rebuild has these headers to go by, as no
      // index entry is made here.
      RecordHeader::Build(bytes.data(), KeyOf(r.key).bytes, ContainerKey::kSize, {r.location, r.size},
                          RecordHeader::kContentChannel);
      ASSERT_EQ(storage.Write(bytes.data(), r.location, r.size), E_SUCCESS);
    }
  }
  ASSERT_TRUE(RebuildContainerIndex(dir.path().c_str())) << log.All();
  ContainerIndex* index = nullptr;
  ASSERT_EQ(CreateContainerIndex(&index, dir.path().c_str(), 0, ContainerHandler::kMaxSize,
                                 ContainerHandler::kSegmentBits, ContainerHandler::kHeaderSize),
            CCE_SUCCESS);
  for (const Record& r : records) {
    ContainerFileSpan span;
    // A dropped record must have no mapping at all, so its span is not looked at.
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
  // The call without a marker must not leave even an empty folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::filesystem::create_directories(dir / "data");
  ASSERT_TRUE(WriteRepairMarker(dir.path().c_str(), REPAIR_CONTAINER_DAMAGED));
  EXPECT_TRUE(RepairLocalStorage(dir.path().c_str()));
  // A marker left in place would have the repair run again on the next call.
  EXPECT_FALSE(HasRepairMarker(dir.path().c_str(), nullptr));
}

}  // namespace
}  // namespace kavo
