/*
 * Exercises the file and archive services through archives and disk files written into the
 * fixture's folder. The tests cover moving the file pointer, writing to a disk file, expected
 * digests with the check switched on and off, and finding blocks by digest. Most expectations are
 * worked out by hand from tiny contents, so a changed number points at one rule. The signature
 * test changes library-wide settings and puts the check back before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ApiFixture.h"
#include "base/hash/MD5.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::WithListfile;

class FileServicesTest : public ApiTest {};

TEST_F(FileServicesTest, FilePointerMovesFromEachBase) {
  const ArchiveHandle handle = Open(WriteArchive("p.uvk", WithListfile({{"ten.bin", "0123456789"}})));
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(handle, "ten.bin", 0, &file));
  // Each row sets the start afresh, so rows do not depend on each other. The content is 10 bytes
  // long, so method 2 with offset -2 gives 8. Method 7 shows that an unknown method counts from 0,
  // and {4, -4} is the edge where the offset just reaches the start.
  struct Case {
    uint64_t start;
    int64_t offset;
    uint32_t method;
    uint64_t expected;
  } cases[] = {
      {4, -10, 1, 0}, {4, -4, 1, 0}, {4, -3, 1, 1}, {4, 3, 1, 7}, {4, 0, 2, 10},
      {4, -2, 2, 8},  {4, 6, 0, 6},  {4, -1, 0, 0}, {4, 2, 7, 2},
  };
  for (const Case& c : cases) {
    SFileSetFilePosition(file, c.start);
    EXPECT_EQ(SFileSetFilePointer(file, c.offset, c.method), c.expected) << c.offset << " " << c.method;
    EXPECT_EQ(SFileGetFilePointer(file), c.expected);
  }
  // Only two bytes remain after position 8, so a request for four succeeds with a count of 2 and
  // stops at 10.
  SFileSetFilePosition(file, 8);
  char buffer[4];
  uint32_t read = 0;
  ASSERT_TRUE(SFileReadFile(file, buffer, 4, &read));
  EXPECT_EQ(std::string(buffer, read), "89");
  EXPECT_EQ(SFileGetFilePointer(file), 10u);
  EXPECT_EQ(SFileGetFileCompressedSize(file), 10u);
  EXPECT_STREQ(SFileGetFileNameText(file), "ten.bin");
  EXPECT_EQ(SFileGetFileOwnerHandle(file), handle);
  EXPECT_EQ(SFileGetFileSectorSize(file), 4096u);
  // Starts with a nonzero byte to prove that the output is overwritten even when the call returns
  // false.
  uint8_t md5[16] = {1};
  EXPECT_FALSE(SFileGetFileMD5(file, md5));
  EXPECT_EQ(std::memcmp(md5, std::string(16, '\0').data(), 16), 0);
  // Empties the cell but keeps it allocated, so it still needs SFileCloseFile at the end.
  SFileReleaseFileHandle(file);
  EXPECT_EQ(SFileGetFilePointer(file), UINT64_MAX);
  EXPECT_EQ(SFileSetFilePointer(file, 5, 1), 4u);  // all ones + 5, wrapped: an empty cell only computes
  SFileCloseFile(file);
}

TEST_F(FileServicesTest, WritingADiskFileAdvancesThePosition) {
  folder_.Write("w.bin", std::string(20, '-'));
  ArchiveFileHandle* file = nullptr;
  const std::string path = folder_.path() + "/w.bin";
  ASSERT_EQ(
      SFileOpenFileEx(0, path.c_str(), nullptr, kLookupDiskPath | kLookupDiskWritable, &file, nullptr, kAnyStoredSize),
      2);
  // Ten bytes written at 4 end at 14, leaving 4 dashes in front and 6 behind in the 20-byte file.
  SFileSetFilePosition(file, 4);
  uint32_t written = 0;
  ASSERT_TRUE(SFileWriteFile(file, "0123456789", 10, &written));
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(SFileGetFilePointer(file), 14u);
  SFileCloseFile(file);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(0, path.c_str(), &buffer, &size, 0, kLookupDiskPath));
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "----0123456789------");
  SFileUnloadFile(buffer);
}

TEST_F(FileServicesTest, SignaturesMarkOnlyFilesFoundInArchives) {
  const ArchiveHandle handle = Open(WriteArchive("s.uvk", WithListfile({{"a.bin", "A"}, {"b.bin", "B"}})));
  folder_.Write("disk.bin", "D");
  ASSERT_TRUE(SFileSetBasePath((folder_.path() + "/").c_str()));
  const uint8_t digest[16] = {9, 9, 9};
  // The name differs in case from the stored one, so this also checks that lookup ignores case.
  EXPECT_TRUE(SetFileSignature("A.BIN", digest));
  EXPECT_TRUE(SFileHasFileSignature("a.bin"));
  EXPECT_FALSE(SFileHasFileSignature("b.bin"));
  archive_testing::ClearErrorChain();
  // This name exists only on disk, where a signature has no block to mark.
  EXPECT_FALSE(SetFileSignature("disk.bin", digest));
  EXPECT_EQ(archive_testing::NewestErrorText(), "SetFileSignature - GetFileBlockEntry returns 0");
  // With the check on, a marked file reads only when its content has the digest.
  ArchiveFileHandle* file = nullptr;
  SFileSetSignatureCheck(1);
  char byte = 0;
  uint32_t read = 0;
  ASSERT_TRUE(SFileOpenFile(handle, "a.bin", 0, &file));
  // The digest set above is not the MD5 of "A". Opening succeeds and the mismatch shows only when
  // content is read.
  EXPECT_FALSE(SFileReadFile(file, &byte, 1, &read));
  SFileCloseFile(file);
  // Carries no mark yet, so the check does not stop it from opening.
  EXPECT_TRUE(SFileOpenFile(handle, "b.bin", 0, &file));
  SFileCloseFile(file);
  uint8_t right[16];
  Corvanta::Hash::MD5(right, "B", 1);
  EXPECT_TRUE(SetFileSignature("b.bin", right));
  ASSERT_TRUE(SFileOpenFile(handle, "b.bin", 0, &file));
  EXPECT_TRUE(SFileReadFile(file, &byte, 1, &read));
  EXPECT_EQ(byte, 'B');
  SFileCloseFile(file);
  // The setting outlives the archive handle, so leaving it on would affect later tests.
  SFileSetSignatureCheck(0);
  SFileClearFileSignatures();
  EXPECT_FALSE(SFileHasFileSignature("a.bin"));
  EXPECT_TRUE(SFileOpenFile(handle, "a.bin", 0, &file));
  SFileCloseFile(file);
}

TEST_F(FileServicesTest, BlocksAreFoundByTheirDigest) {
  auto layout = WithListfile({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  const ArchiveHandle handle = Open(WriteArchive("d.uvk", layout));
  Archive* archive = GetArchivePtr(handle, true);
  // Loaded explicitly because the digests are written straight into the block tables below.
  ASSERT_TRUE(InitializeTables(archive));
  uint8_t same[16] = {7};
  uint8_t other[16] = {8};
  SetBlockMD5(archive, 0, same);
  SetBlockMD5(archive, 2, same);
  SetBlockMD5(archive, 1, other);
  // Blocks 0 and 2 share a digest. Start 1 skips block 0 and finds 2; start 3 lies past both and
  // falls back to the last match, 2.
  struct Case {
    const uint8_t* digest;
    uint32_t start;
    uint32_t expected;
  } cases[] = {{same, kNoBlock, 0}, {same, 1, 2}, {same, 3, 2}, {other, kNoBlock, 1}};
  for (const Case& c : cases) EXPECT_EQ(SFileFindBlockByDigest(handle, c.digest, c.start), c.expected) << c.start;
  const uint8_t none[16] = {6};
  EXPECT_EQ(SFileFindBlockByDigest(handle, none, kNoBlock), kNoBlock);
  // This archive has no chunk digests, so the physical position equals the table's position and
  // 5000 bytes need 0 digest bytes.
  EXPECT_EQ(SFileGetFilePhysicalPosition(handle, 1), GetBlockEntry(archive, 1).position);
  EXPECT_EQ(SFileGetChunkDigestBytes(handle, 5000), 0u);
  // Gives back the reference taken by GetArchivePtr above.
  ReleaseArchive(archive);
}

}  // namespace
