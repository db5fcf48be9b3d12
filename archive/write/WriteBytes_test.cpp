/*
 * Checks both writers against real files in a scratch folder: writes at chosen offsets must land
 * there whole, while null targets and targets opened for reading must fail. A test closes or
 * releases its target before it reads the file back as text.
 */
#include "archive/write/WriteBytes.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "base/file/File.h"
#include "base/file/OpenMode.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace {

namespace File = Corvanta::File;

TEST(WriteBytesTest, FileWritesAreWholeOrFail) {
  Corvanta::File::testing::ScratchFolder folder;
  const std::string path = folder / "bytes.bin";
  File::Handle* file = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::MODE_UPDATE_NEW, &file));
  EXPECT_TRUE(WriteFileBytes(file, "abc", 5, 3));
  // Writing below the earlier bytes shows that the offset is taken as given and that "abc" at 5 to
  // 7 stays.
  EXPECT_TRUE(WriteFileBytes(file, "X", 0, 1));
  EXPECT_TRUE(WriteFileBytes(file, nullptr, 100, 0));         // nothing to write
  EXPECT_FALSE(WriteFileBytes(file, "abc", 0, 0x80000000u));  // beyond what one call can say
  File::Close(file);
  // The length 8 is spelled out because the text holds zero bytes: "X" at 0, the unwritten gap 1
  // to 4, then "abc".
  EXPECT_EQ(Corvanta::File::testing::ReadFileText(path), std::string("X\0\0\0\0abc", 8));

  File::Handle* reader = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::MODE_READ_EXISTING, &reader));
  EXPECT_FALSE(WriteFileBytes(reader, "zz", 0, 2));
  File::Close(reader);
  EXPECT_FALSE(WriteFileBytes(nullptr, "zz", 0, 2));
  // The refused writes must also have left the file as it was.
  EXPECT_EQ(Corvanta::File::testing::ReadFileText(path), std::string("X\0\0\0\0abc", 8));
}

TEST(WriteBytesTest, StreamWritesAreWholeOrFail) {
  Corvanta::File::testing::ScratchFolder folder;
  const std::string path = folder / "stream.bin";
  using System_Ulvik::FileStream;
  FileStream* stream =
      FileStream::Open(System_Ulvik::IOSTACK_OS_FILE, path.c_str(), static_cast<uint32_t>(File::MODE_UPDATE_NEW));
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(WriteStreamBytes(stream, "hello", 2, 5));
  EXPECT_TRUE(WriteStreamBytes(stream, nullptr, 0, 0));
  stream->Release();
  // Starting at offset 2 leaves two zero bytes in front, so 2 + 5 = 7 bytes.
  EXPECT_EQ(Corvanta::File::testing::ReadFileText(path), std::string("\0\0hello", 7));

  stream =
      FileStream::Open(System_Ulvik::IOSTACK_OS_FILE, path.c_str(), static_cast<uint32_t>(File::MODE_READ_EXISTING));
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(WriteStreamBytes(stream, "zz", 0, 2));
  stream->Release();
  EXPECT_FALSE(WriteStreamBytes(nullptr, "zz", 0, 2));
  EXPECT_EQ(Corvanta::File::testing::ReadFileText(path), std::string("\0\0hello", 7));
}

}  // namespace
