// Placing data in an archive with chunk digests: every stored range is
// followed by one 16-byte digest per chunk, and the allocator counts them.
#include <gtest/gtest.h>

#include <vector>

#include "archive/tables/BlockEntry.h"
#include "archive/write/ArchiveSpace.h"

namespace {

constexpr int32_t kChunk = 4096;

BlockEntry Entry(uint64_t position, uint64_t storedSize, bool exists) {
  BlockEntry e;
  e.position = position;
  e.storedSize = e.fileSize = storedSize;
  e.flags = exists ? uint32_t{BLOCK_EXISTS} : 0u;
  return e;
}

struct ChunkedArchive : Archive {
  explicit ChunkedArchive(int32_t chunk = kChunk) {
    header.version = 3;
    header.rawChunkSize = chunk;
    nextFreePosition = 100000;
    backupTail = 100000;
  }
};

TEST(ArchiveSpace, ReservationsPlacesAndTrimsCountTheDigests) {
  const std::pair<uint64_t, uint64_t> raw[] = {{0, 0},       {1, 17},        {4096, 4112},
                                               {4097, 4129}, {10000, 10048}, {5000, 5032}};
  ChunkedArchive archive;
  for (const auto& [size, expected] : raw) EXPECT_EQ(RawSize(&archive, size), expected) << size;

  ASSERT_TRUE(ReserveFileSpace(&archive, 10000));
  EXPECT_EQ(archive.reserve, 10048u);
  // A 5,000-byte section takes two digests more; a raw request takes what it asks.
  EXPECT_EQ(AllocateArchiveSpace(&archive, 5000, false, false), 100000u);
  EXPECT_EQ(archive.nextFreePosition, 105032u);
  EXPECT_EQ(AllocateArchiveSpace(&archive, 5000, false, true), 105032u);
  EXPECT_EQ(archive.nextFreePosition, 110032u);

  // The item at the end shrinks from 5,000 to 10 bytes (one digest).
  AdjustArchiveEnd(&archive, 105032, 5000, 10, true);
  EXPECT_EQ(archive.nextFreePosition, 105042u);
  AdjustArchiveEnd(&archive, 100000, 5000, 10, false);  // not at the end: nothing moves
  EXPECT_EQ(archive.nextFreePosition, 105042u);
  archive.nextFreePosition = 105032;
  AdjustArchiveEnd(&archive, 100000, 5000, 10, false);
  EXPECT_EQ(archive.nextFreePosition, 100026u);

  ChunkedArchive plain(0);
  EXPECT_EQ(RawSize(&plain, 10000), 10000u);
}

TEST(ArchiveSpace, FreeSpansAreSplitOnlyIntoSizesThatHaveARawForm) {
  ChunkedArchive archive;
  // A free file of 10,000 bytes (10,048 with digests) between two kept ones.
  archive.blocks = {Entry(0, 5000, true), Entry(5032, 10000, false), Entry(15080, 3000, true)};
  BuildFreeSpaceMap(&archive);
  ASSERT_EQ(archive.freeSpace.size(), 1u);
  EXPECT_EQ(archive.freeSpace.begin()->first, 10000u);

  // 5,896 bytes take 5,928: the 4,120 left lie between the raw sizes of
  // 4,096 and 4,097 bytes, so the span is not split and the data goes to the end.
  EXPECT_EQ(AllocateArchiveSpace(&archive, 5896, true, false), 100000u);
  // 6,000 bytes take 6,032 and leave 4,016, the raw size of 4,000 bytes.
  EXPECT_EQ(AllocateArchiveSpace(&archive, 6000, true, false), 5032u);
  EXPECT_EQ(archive.blocks[1].position, 11064u);
  EXPECT_EQ(archive.blocks[1].storedSize, 4000u);
  ASSERT_EQ(archive.freeSpace.size(), 1u);
  EXPECT_EQ(archive.freeSpace.begin()->first, 4000u);
  // Exactly what is left.
  EXPECT_EQ(AllocateArchiveSpace(&archive, 4000, true, false), 11064u);
  EXPECT_TRUE(archive.freeSpace.empty());
  EXPECT_EQ(archive.blocks[1].storedSize, 0u);
}

TEST(ArchiveSpace, ASpanWithNoRawFormGivesItsLast32BytesToASpanOfTheirOwn) {
  ChunkedArchive archive;
  // Two neighbouring free files of 4,084 and 4 bytes: 4,100 + 20 = 4,120
  // raw bytes, which no logical size has.
  archive.blocks = {Entry(0, 4084, false), Entry(4100, 4, false), Entry(4120, 100, true)};
  BuildFreeSpaceMap(&archive);
  EXPECT_EQ(archive.blocks[0].position, 0u);
  EXPECT_EQ(archive.blocks[0].storedSize, 4072u);  // raw 4,088
  EXPECT_EQ(archive.blocks[1].position, 4088u);
  EXPECT_EQ(archive.blocks[1].storedSize, 16u);  // raw 32
  std::vector<std::pair<uint64_t, uint32_t>> map(archive.freeSpace.begin(), archive.freeSpace.end());
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {{16, 1}, {4072, 0}};
  EXPECT_EQ(map, expected);
  EXPECT_EQ(RawSize(&archive, 4072) + RawSize(&archive, 16), 4120u);
}

}  // namespace
