/*
 * Writes stored data through an MD5 block stream into a scratch file, then checks the raw bytes on
 * disk against a model string and separately computed digests. Digests stay in memory while
 * writing and reach the disk when the WrappedFile closes, so each test ends the writer's scope
 * before looking at the file. A second WrappedFile without the write flag then loads the table and
 * validates what it reads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "archive/io/FileStream.h"
#include "archive/io/IOHandler.h"
#include "base/file/OpenMode.h"
#include "base/file/testsupport/ScratchFolder.h"
#include "base/hash/MD5.h"

namespace {

using namespace System_Ulvik;

constexpr uint32_t kBlock = 256;
// Non-zero, so mixing up disk offsets and data-relative offsets would show.
constexpr uint64_t kBase = 64;  // where the stored data begins in the disk file

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A file's stream whose handler reaches the disk file through an MD5 block
// stream, as a writer of the file would have it.
struct WrappedFile {
  FileStream* disk = nullptr;
  FileStream* file = nullptr;

  // A writer passes size 0 and lets the data grow. A reader must pass the exact data length,
  // because the digest table is looked for directly behind it. Flag 0x4 selects write mode.
  WrappedFile(const std::string& path, uint64_t storedSize, uint32_t openFlags) {
    disk = FileStream::Open(IOSTACK_OS_FILE | IOSTACK_NO_OFFSET, path.c_str(),
                            Corvanta::File::MODE_UPDATE_EXISTING_SHARED);
    // Assembled by hand rather than opened: only its entry and handler are needed, and
    // WrapWithMD5Blocks puts the block stream between that handler and the disk.
    file = new FileStream;
    file->refCount.store(1);
    file->entry.storedSize = storedSize;
    file->entry.fileSize = storedSize;
    file->handler = new IOHandler(file, disk, kBase);
    ok = disk != nullptr && WrapWithMD5Blocks(file, kBlock, openFlags);
  }
  ~WrappedFile() { Close(); }
  void Close() {
    // Lets the destructor follow an explicit Close without freeing twice.
    if (file == nullptr) return;
    delete file->handler;  // releases the MD5 block stream, which writes its digests
    delete file;
    file = nullptr;
    // Released after the handler is deleted, since that deletion still writes digests to the disk
    // stream.
    if (disk) disk->Release();
  }
  bool Write(const std::string& data, uint64_t rel) { return file->handler->WriteData(data.data(), rel, data.size()); }
  bool Read(std::string* out, uint64_t rel, uint32_t count) {
    out->assign(count, '\0');
    uint32_t done = count;
    return file->handler->ReadData(out->data(), rel, &done);
  }
  bool ok = false;
};

std::string DigestsOf(const std::string& data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += kBlock) {
    // The last block is hashed at its real length, without padding: 590 bytes give blocks of 256,
    // 256 and 78, so 48 digest bytes.
    const auto d = Corvanta::Hash::MD5(data.data() + at, std::min<size_t>(kBlock, data.size() - at));
    out.append(reinterpret_cast<const char*>(d.data()), 16);
  }
  return out;
}

// The last write covers 390 to 589, overlapping ten earlier bytes and crossing the block border at
// 512. The data ends at 590.
TEST(MD5BlockWrite, WritesKeepDigestsAndAppendThemAtClose) {
  Corvanta::File::testing::ScratchFolder folder;
  const std::string path = folder.Write("w.bin", std::string(kBase, 'H'));
  std::string expected;
  {
    WrappedFile w(path, 0, 0x4);
    ASSERT_TRUE(w.ok);
    // Unaligned pieces, a rewrite inside a block, and a write across blocks.
    const std::pair<uint64_t, std::string> writes[] = {
        {0, std::string(100, 'a')}, {100, std::string(300, 'b')}, {50, "rewritten"}, {390, std::string(200, 'c')}};
    for (const auto& [at, data] : writes) {
      ASSERT_TRUE(w.Write(data, at));
      if (expected.size() < at + data.size()) expected.resize(at + data.size(), '\0');
      expected.replace(at, data.size(), data);
    }
  }
  const std::string file = Contents(path);
  EXPECT_TRUE(file.substr(kBase, expected.size()) == expected);
  // Compares through the end of the file, so stray bytes after the table would fail too.
  EXPECT_TRUE(file.substr(kBase + expected.size()) == DigestsOf(expected));

  // Read back through a checking stream: every range validates.
  WrappedFile r(path, expected.size(), 0);
  ASSERT_TRUE(r.ok);
  std::string out;
  ASSERT_TRUE(r.Read(&out, 0, static_cast<uint32_t>(expected.size())));
  EXPECT_TRUE(out == expected);
  // Bytes 250 to 269 straddle the border at 256, so two partial blocks must be completed and
  // checked.
  ASSERT_TRUE(r.Read(&out, 250, 20));
  EXPECT_EQ(out, expected.substr(250, 20));
}

TEST(MD5BlockWrite, AGapIsZeroFilledAndGetsDigests) {
  Corvanta::File::testing::ScratchFolder folder;
  const std::string path = folder.Write("gap.bin", std::string(kBase, 'H'));
  std::string expected = std::string(kBlock, 'x');
  {
    WrappedFile w(path, 0, 0x4);
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.Write(expected, 0));
    // Starts at 768 while only 256 bytes are written, leaving blocks 1 and 2 as the gap.
    ASSERT_TRUE(w.Write(std::string(100, 'y'), 3 * kBlock));
  }
  expected += std::string(2 * kBlock, '\0') + std::string(100, 'y');
  const std::string file = Contents(path);
  // 64 + 768 + 100 + 64 = 996 bytes, the last 64 being four digests.
  ASSERT_EQ(file.size(), kBase + 3 * kBlock + 100 + 4 * 16);
  EXPECT_TRUE(file.substr(kBase, expected.size()) == expected);
  EXPECT_TRUE(file.substr(kBase + expected.size()) == DigestsOf(expected));
  WrappedFile r(path, expected.size(), 0);
  std::string out;
  ASSERT_TRUE(r.Read(&out, kBlock, 2 * kBlock));  // the gap reads back
  EXPECT_EQ(out, std::string(2 * kBlock, '\0'));
}

}  // namespace
