/*
 * Drives file streams through reads, writes, flushes and closes, and compares what they return
 * with the bytes that really lie in a scratch file. Each test writes a known pattern, opens a
 * stream over it, keeps the expected content as a plain string beside it and reads the file again
 * by an independent path. The first fixture opens the stack named by kCachedStack; the second
 * reuses its read and write helpers over a stack composed by hand, which must outlive the streams
 * that point to it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "archive/testsupport/ErrorText.h"
#include "base/file/ErrorState.h"
#include "base/file/OpenMode.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace {

using namespace System_Ulvik;

constexpr uint32_t kUnit = 0x100000;
constexpr uint32_t kCachedStack = IOSTACK_OS_FILE | IOSTACK_WRITE_VERIFY | IOSTACK_NO_OFFSET;

// The same size and seed give the same bytes, so a failure can be repeated. The top byte of the
// state is taken because the low bits of such a generator repeat after a short cycle.
std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  return s;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class UnitCacheTest : public ::testing::Test {
 protected:
  FileStream* OpenFile(const std::string& contents, uint32_t stack = kCachedStack) {
    path_ = folder_.Write("unit.bin", contents);
    return FileStream::Open(stack, path_.c_str(), Corvanta::File::MODE_UPDATE_EXISTING_SHARED);
  }
  // The count goes in as the wish and comes back as the bytes delivered, so a read cut short by
  // the end of the file shows as a shorter string, not as trailing zeros.
  static bool Read(FileStream* s, std::string* out, uint64_t offset, uint32_t count) {
    out->assign(count, '\0');
    uint32_t done = count;
    if (!s->Read(out->data(), offset, &done)) return false;
    out->resize(done);
    return true;
  }
  static bool Write(FileStream* s, const std::string& data, uint64_t offset) {
    uint32_t done = static_cast<uint32_t>(data.size());
    return s->Write(data.data(), offset, &done);
  }

  Corvanta::File::testing::ScratchFolder folder_;
  std::string path_;
};

TEST_F(UnitCacheTest, ReadsAcrossUnitsAndToTheEnd) {
  const std::string data = Pattern(3 * kUnit + 123, 1);
  FileStream* s = OpenFile(data);
  ASSERT_NE(s, nullptr);
  struct Case {
    uint64_t offset;
    uint32_t count;
  } cases[] = {{kUnit - 4, 10}, {0, 3 * kUnit + 123}, {5, 2 * kUnit}, {2 * kUnit + 7, 2 * kUnit}, {kUnit, kUnit}};
  // The first case takes 4 bytes from one unit and 6 from the next. The fourth asks for two units
  // from 2 * kUnit + 7 but only kUnit + 116 bytes remain; substr cuts the expected string at the
  // same point.
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(Read(s, &out, c.offset, c.count)) << c.offset;
    EXPECT_TRUE(out == data.substr(c.offset, c.count)) << c.offset << "+" << c.count;
  }
  std::string out;
  // Exactly at the end a read succeeds with nothing; one byte further it is an error.
  EXPECT_TRUE(Read(s, &out, data.size(), 10));
  EXPECT_TRUE(out.empty());
  // Cleared first, so that the code checked below can only come from the failing read.
  Corvanta::SetLastError(0);
  EXPECT_FALSE(Read(s, &out, data.size() + 1, 10));
  EXPECT_EQ(Corvanta::GetLastError(), 10);
  EXPECT_EQ(archive_testing::NewestErrorText(), "IOAlignUnit::Read - Range Error");
  s->Release();
}

TEST_F(UnitCacheTest, SmallWritesReachTheFileThroughEvictionFlushAndClose) {
  std::string expected = Pattern(6 * kUnit, 2);
  FileStream* s = OpenFile(expected);
  ASSERT_NE(s, nullptr);
  // Five units touched: the first is evicted (written back) by the fifth.
  for (uint32_t unit = 0; unit < 5; ++unit) {
    const std::string piece = "unit" + std::to_string(unit);
    // The place inside the unit shifts with its number, as in 3 * kUnit + 103 for unit 3, so a
    // piece put into the wrong unit cannot match by chance.
    const uint64_t at = uint64_t{unit} * kUnit + 100 + unit;
    ASSERT_TRUE(Write(s, piece, at));
    expected.replace(at, piece.size(), piece);
  }
  // A read that runs to the end sees the cached bytes.
  std::string out;
  ASSERT_TRUE(Read(s, &out, 0, static_cast<uint32_t>(expected.size())));
  EXPECT_TRUE(out == expected);
  ASSERT_TRUE(s->Flush());
  EXPECT_TRUE(Contents(path_) == expected);
  // Dirties a unit again after the flush, leaving only the release to carry these 11 bytes to the
  // file.
  ASSERT_TRUE(Write(s, "after flush", 3 * kUnit + 5));
  expected.replace(3 * kUnit + 5, 11, "after flush");
  EXPECT_TRUE(s->Release());
  EXPECT_TRUE(Contents(path_) == expected);
}

TEST_F(UnitCacheTest, WholeUnitsGoStraightThroughAndGrowTheFile) {
  FileStream* s = OpenFile("");
  ASSERT_NE(s, nullptr);
  const std::string big = Pattern(3 * kUnit, 3);
  ASSERT_TRUE(Write(s, big, 0));
  EXPECT_EQ(Contents(path_).size(), 3u * kUnit);  // written below at once
  uint64_t size = 0;
  ASSERT_TRUE(s->GetSize(&size));
  EXPECT_GE(size, 3u * kUnit);
  ASSERT_TRUE(Write(s, "tail", 3 * kUnit));
  ASSERT_TRUE(s->GetSize(&size));
  EXPECT_EQ(size, 3u * kUnit + 4);
  EXPECT_TRUE(s->Release());
  EXPECT_TRUE(Contents(path_) == big + "tail");
}

TEST_F(UnitCacheTest, DiscardDropsUnwrittenUnits) {
  const std::string data = Pattern(2 * kUnit, 4);
  FileStream* s = OpenFile(data);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(Write(s, "never", 10));
  // Has to come before the release, which would otherwise write the changed unit back, as the
  // eviction test relies on.
  s->Discard();  // the layers below have nothing to drop
  s->Release();
  EXPECT_TRUE(Contents(path_) == data);
}

// The write-verify layer alone over the operating-system file.
class WriteVerifyTest : public UnitCacheTest {
 protected:
  void SetUp() override {
    // Listed from the bottom of the stack to the top; the number passed below must match the
    // length of this array.
    const LayerDefinition* layers[] = {&kBaseLayer, &kOsFileLayer, &kWriteVerifyLayer};
    stack_ = ComposeLayers(layers, 3);
  }
  void TearDown() override { FreeComposedLayers(stack_); }

  FileStream* OpenVerified(const std::string& contents) {
    path_ = folder_.Write("verify.bin", contents);
    auto* stream = new FileStream;
    stream->layers = stack_;
    // The caller owns this one reference and gives it up with Release; when the open fails, the
    // stream is deleted here instead.
    stream->refCount.store(1);
    IORequest open;
    open.code = IO_OPEN;
    open.name = path_.c_str();
    open.openFlags = Corvanta::File::MODE_UPDATE_EXISTING_SHARED;
    if (!SendRequest(stream, &open)) {
      delete stream;
      return nullptr;
    }
    return stream;
  }
  const IOLayer* stack_ = nullptr;
};

TEST_F(WriteVerifyTest, WritesMustStartOnChunksAndInsideTheFileCoverWholeChunks) {
  FileStream* s = OpenVerified(Pattern(3 * kUnit, 5));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(Write(s, "x", 10));                       // not on a chunk boundary
  EXPECT_FALSE(Write(s, std::string(100, 'y'), kUnit));  // inside the file, not whole chunks
  EXPECT_TRUE(Write(s, Pattern(kUnit, 6), kUnit));       // a whole chunk is read back and compared
  s->Release();

  FileStream* small = OpenVerified(Pattern(kUnit, 7));
  ASSERT_NE(small, nullptr);
  // The 100 bytes start on a chunk boundary that is also the end of the file, so a short piece is
  // accepted where the same length inside the file was refused.
  EXPECT_TRUE(Write(small, std::string(100, 'z'), kUnit));  // extends the end
  uint64_t size = 0;
  ASSERT_TRUE(small->GetSize(&size));
  EXPECT_EQ(size, kUnit + 100u);
  small->Release();
  EXPECT_EQ(Contents(path_).size(), kUnit + 100u);
}

}  // namespace
