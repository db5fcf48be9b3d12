/*
 * Exercises the composed stacks from two sides: the records GetIOStack returns, with their masks
 * and order, and the behaviour of streams opened on them. The stream tests open a file or memory
 * stream, send reads, writes and size queries through its layers, and release it. The last test
 * goes through the archive-level handle functions instead.
 */
#include <gtest/gtest.h>

#include <vector>

#include <string>

#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "archive/io/StreamServices.h"
#include "base/file/OpenMode.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace {

using namespace System_Ulvik;

// Pointer equality is the point here: the second request must return the cached record, not an
// equal copy.
TEST(IOStack, SameFlagsGiveTheSameComposedTable) {
  const IOLayer* first = GetIOStack(IOSTACK_OS_FILE | IOSTACK_LOCKED);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetIOStack(IOSTACK_OS_FILE | IOSTACK_LOCKED), first);
  EXPECT_NE(GetIOStack(IOSTACK_OS_FILE), first);
}

// The expected masks show which layers were chosen, not which flags were passed. Archive wins over
// memory and memory over the operating-system file, so losing storage bits vanish. The unknown bit
// 0x80 is dropped, and the hook layer adds no bit of its own. Write verification brings 0x80 in by
// itself, through the pair of layers it pushes.
TEST(IOStack, MaskShowsTheOffsetLayerExactlyWhenNotSuppressed) {
  struct Case {
    uint32_t flags;
    uint32_t mask;
  } cases[] = {
      {IOSTACK_OS_FILE, IOSTACK_OS_FILE | IOSTACK_NO_OFFSET},
      {IOSTACK_OS_FILE | IOSTACK_NO_OFFSET, IOSTACK_OS_FILE},
      {IOSTACK_MEMORY | IOSTACK_OS_FILE, IOSTACK_MEMORY | IOSTACK_NO_OFFSET},
      {IOSTACK_ARCHIVE_FILE | IOSTACK_MEMORY | IOSTACK_OS_FILE, IOSTACK_ARCHIVE_FILE | IOSTACK_NO_OFFSET},
      {IOSTACK_OS_FILE | IOSTACK_LOCKED | IOSTACK_HOOK | 0x80, IOSTACK_OS_FILE | IOSTACK_LOCKED | IOSTACK_NO_OFFSET},
      {IOSTACK_OS_FILE | IOSTACK_WRITE_VERIFY, IOSTACK_OS_FILE | IOSTACK_NO_OFFSET | IOSTACK_WRITE_VERIFY | 0x80},
  };
  for (const Case& c : cases) {
    const IOLayer* stack = GetIOStack(c.flags);
    ASSERT_NE(stack, nullptr) << c.flags;
    EXPECT_EQ(stack->mask, c.mask) << std::hex << c.flags;
  }
}

TEST(IOStack, OperatingSystemFileReadsThroughTheOffsetShift) {
  Corvanta::File::testing::ScratchFolder folder;
  const std::string path = folder.Write("data.bin", "0123456789abcdef");
  // The plain file stack, then the same with the lock layer, then with the hook layer; results
  // must not differ.
  for (uint32_t flags : {0x1u, 0x11u, 0x41u}) {
    FileStream* stream = FileStream::Open(flags, path.c_str(), Corvanta::File::MODE_READ_EXISTING);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->entry.fileSize, 16u);
    // Set after opening, so entry.fileSize still holds the full 16 bytes. Offset 2 now means byte
    // 12, leaving 4 of the 8 bytes asked for.
    stream->dataShift = 10;
    char buffer[16] = {};
    uint32_t count = 8;
    ASSERT_TRUE(stream->Read(buffer, 2, &count));
    EXPECT_EQ(count, 4u);  // cut at the end of the file
    EXPECT_EQ(std::string(buffer, count), "cdef");
    uint64_t size = 0;
    ASSERT_TRUE(stream->GetSize(&size));
    EXPECT_EQ(size, 6u);  // the size seen from the shifted start
    EXPECT_TRUE(stream->Release());
  }
  EXPECT_EQ(FileStream::Open(IOSTACK_OS_FILE, (folder / "missing").c_str(), Corvanta::File::MODE_READ_EXISTING),
            nullptr);
}

TEST(IOStack, MemoryStreamGrowsAndReadsWithinItsSize) {
  // Without a caller's buffer the stream starts at 0x8000 bytes; with an empty one, below, its
  // size follows the writes.
  FileStream* own = FileStream::Open(IOSTACK_MEMORY | IOSTACK_NO_OFFSET, "memory", 0);
  ASSERT_NE(own, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(own->GetSize(&size));
  EXPECT_EQ(size, 0x8000u);
  own->Release();

  MemoryBuffer buffer;
  FileStream* stream = FileStream::Open(IOSTACK_MEMORY | IOSTACK_NO_OFFSET, "memory", 0, &buffer);
  ASSERT_NE(stream, nullptr);
  uint32_t count = 5;
  // Writing 5 bytes at offset 10 moves the end to 15, so the 8-byte read at 10 returns 5 and a
  // read at 16 lies past the end.
  ASSERT_TRUE(stream->Write("hello", 10, &count));
  ASSERT_TRUE(stream->GetSize(&size));
  EXPECT_EQ(size, 15u);
  char out[8] = {};
  count = 8;
  ASSERT_TRUE(stream->Read(out, 10, &count));
  EXPECT_EQ(std::string(out, count), "hello");
  // Reset before each call, because count is also an output.
  count = 1;
  EXPECT_FALSE(stream->Read(out, 16, &count));
  count = 1;
  // The write would end at 0x100000000, one past what 32 bits can hold.
  EXPECT_FALSE(stream->Write("x", 0xFFFFFFFFull, &count));
  stream->Release();
  // The bytes belong to the caller and outlive the stream, so they are freed only after the
  // release.
  std::free(buffer.bytes);
}

TEST(IOStack, DeltaAttributesAndMetadataLayersStackInTheirOrder) {
  // Bottom up: file, offset, delta, attributes, metadata, lock.
  const IOLayer* top =
      GetIOStack(IOSTACK_ARCHIVE_FILE | IOSTACK_DELTA | IOSTACK_ATTRIBUTES | IOSTACK_METADATA | IOSTACK_LOCKED);
  ASSERT_NE(top, nullptr);
  std::vector<uint32_t> masks;
  // Since each mask includes those below it, removing the next record's mask leaves just the bit
  // this layer added.
  for (const IOLayer* layer = top; layer != nullptr; layer = layer->lower) masks.push_back(layer->mask);
  // Guards the indexing below, which reaches masks[5].
  ASSERT_GE(masks.size(), 6u);
  EXPECT_EQ(masks[0] & ~masks[1], uint32_t{IOSTACK_LOCKED});
  EXPECT_EQ(masks[1] & ~masks[2], uint32_t{IOSTACK_METADATA});
  EXPECT_EQ(masks[2] & ~masks[3], uint32_t{IOSTACK_ATTRIBUTES});
  EXPECT_EQ(masks[3] & ~masks[4], uint32_t{IOSTACK_DELTA});
  EXPECT_EQ(masks[4] & ~masks[5], uint32_t{IOSTACK_NO_OFFSET});
}

TEST(IOStack, RequestsOutsideTheOperationCodesFail) {
  MemoryBuffer buffer;
  FileStream* stream = FileStream::Open(IOSTACK_MEMORY, "memory", 0, &buffer);
  ASSERT_NE(stream, nullptr);
  // 0 and 4 lie below the first code, 10 is in range but not a multiple of 4, and 52 is one step
  // past the last code, 48.
  for (uint32_t code : {0u, 4u, 10u, 52u, 0xFFFFFFFFu}) {
    IORequest request;
    request.code = code;
    EXPECT_FALSE(SendRequest(stream, &request)) << code;
  }
  IORequest span;
  span.code = IO_GET_PHYSICAL_ADDRESS_SPAN;
  span.offset = 7;
  span.count = 9;
  EXPECT_TRUE(SendRequest(stream, &span));  // the base layer leaves the span as it is
  EXPECT_EQ(span.offset, 7u);
  EXPECT_EQ(span.count, 9u);
  stream->Release();
  std::free(buffer.bytes);
}

}  // namespace

namespace {

TEST(StreamServices, SpanOfAnEmptyCellIsUnknownAndMemoryStreamsOpen) {
  uint64_t offset = 5;
  uint32_t count = 6;
  ArchiveFileHandle empty;
  // Both failures must leave the outputs alone; the values 5 and 6 are then reused as input for
  // the memory stream's span.
  EXPECT_FALSE(SFileGetPhysicalAddressSpan(&empty, &offset, &count, false));
  EXPECT_FALSE(SFileGetPhysicalAddressSpan(nullptr, &offset, &count, false));
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(count, 6u);
  EXPECT_FALSE(SFileIsStreamingEnabled());

  ArchiveFileHandle* memory = System_Ulvik::OpenMemoryStream(nullptr);
  ASSERT_NE(memory, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(memory->stream->GetSize(&size));
  EXPECT_EQ(size, 0x8000u);
  EXPECT_TRUE(SFileGetPhysicalAddressSpan(memory, &offset, &count, true));  // the base layer keeps it
  EXPECT_EQ(offset, 5u);
  EXPECT_TRUE(SFileCloseFile(memory));
}

}  // namespace
