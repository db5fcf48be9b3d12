// Archives written by the library, read back by the test support's own
// reader, which knows only the stored layouts: a fault the library's writer
// and reader share cannot hide there.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/api/ArchiveCreate.h"
#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ApiFixture.h"
#include "archive/testsupport/ArchiveReader.h"
#include "base/file/File.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::Content;
using Files = std::map<std::string, std::string>;

// Mostly zeros with a few marks: what the sparse method is for.
std::string Sparse(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  for (size_t i = seed; i < size; i += 97 + seed) text[i] = static_cast<char>('A' + i % 26);
  return text;
}

bool AddFile(ArchiveHandle archive, const std::string& name, const std::string& content, uint32_t flags) {
  ArchiveFileHandle* file = nullptr;
  if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(content.size()), flags, &file)) return false;
  uint32_t written = 0;
  const bool ok =
      content.empty() || SFileWriteFile(file, content.data(), static_cast<uint32_t>(content.size()), &written);
  return SFileCloseFile(file) && ok && written == content.size();
}

class ArchiveRoundTripTest : public ApiTest {
 protected:
  // Reads the archive at `path` with the independent reader: it holds
  // exactly `files` and nothing is wrong with it.
  void ExpectReadBack(const std::string& path, const Files& files) {
    const archive_testing::ReadBack read =
        archive_testing::ReadArchiveBytes(Corvanta::File::testing::ReadFileText(path));
    for (const std::string& problem : read.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(read.files.size(), files.size());
    for (const auto& [name, content] : files) {
      const auto found = read.files.find(name);
      if (found == read.files.end()) {
        ADD_FAILURE() << name << " not read back";
        continue;
      }
      EXPECT_TRUE(found->second == content)
          << name << ": " << found->second.size() << " bytes, expected " << content.size();
    }
    // The special files themselves carry CRC-32s, so there are always attributes.
    EXPECT_TRUE(read.attributes);
    // The library's own reader agrees.
    const ArchiveHandle archive = Open(path);
    for (const auto& [name, content] : files) {
      void* buffer = nullptr;
      uint32_t size = 0;
      const bool loaded = SFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0);
      if (content == "<deleted>") {
        EXPECT_FALSE(loaded) << name;
      } else {
        EXPECT_TRUE(loaded && std::string(static_cast<const char*>(buffer), size) == content) << name;
      }
      if (loaded) SFileUnloadFile(buffer);
    }
    EXPECT_TRUE(SFileVerifyArchive(archive));
    SFileCloseArchive(archive);
    Forget(archive);
  }
};

const Files& Mixed() {
  static const Files files = {
      {"empty.txt", ""},
      {"small.txt", "0123456789"},
      {"dir\\one-sector.bin", Content(4096, 1, true)},
      {"dir\\three-and-a-half.bin", Content(4096 * 3 + 2048, 2, true)},
      {"noise.bin", Content(10000, 3, false)},
      {"zeros.bin", Sparse(20000, 4)},
      {"long\\path\\with\\parts\\text.txt", Content(50000, 5, true)},
  };
  return files;
}

TEST_F(ArchiveRoundTripTest, EveryLayoutTheWriterMakesReadsBackIndependently) {
  struct Case {
    const char* name;
    uint16_t method;
    uint32_t fileFlags;
    uint8_t largeFormat;
    uint8_t compressTables;
    int32_t chunk;
    uint32_t checksums;  // the archive's checksum flags while the files are written
    uint32_t userData;
  };
  const Case cases[] = {
      {"zlib", 0x02, 0x200, 0, 0, 0, 0, 0},
      {"sparse", 0x20, 0x200, 0, 0, 0, 0, 0},
      {"sparse then zlib", 0x22, 0x200, 0, 0, 0, 0, 0},
      {"stored plain", 0x02, 0, 0, 0, 0, 0, 0},
      {"single units", 0x02, 0x200 | kCreateSingleUnit, 0, 0, 0, 0, 0},
      {"CRC-32 and MD5 recorded", 0x02, 0x200, 0, 0, 0, 5, 0},
      {"large format, tables compressed", 0x02, 0x200, 1, 1, 0, 1, 0},
      {"chunk digests", 0x02, 0x200, 1, 0, 1024, 5, 0},
      {"plain files with chunk digests", 0x02, 0, 1, 1, 4096, 0, 0},
      {"user data in front", 0x02, 0x200, 0, 0, 0, 1, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveCreateParameters parameters;
    parameters.largeFormat = c.largeFormat;
    parameters.compressTables = c.compressTables;
    parameters.rawChunkSize = c.chunk;
    const std::string path = folder_ / (std::string(c.name) + ".uvk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, c.userData, &archive, &parameters));
    ASSERT_TRUE(SFileSetCompressionMethods(archive, 1, &c.method));
    ASSERT_TRUE(SFileSetChecksumFlags(archive, c.checksums));
    for (const auto& [name, content] : Mixed()) EXPECT_TRUE(AddFile(archive, name, content, c.fileFlags)) << name;
    ASSERT_TRUE(SFileCloseArchive(archive));
    ExpectReadBack(path, Mixed());
  }
}

// Changes made in place keep every stored range where the tables say it is:
// removed, replaced, copied (stored bytes as they are, and re-written),
// hidden by a delete marker, and a file closed before its announced end.
TEST_F(ArchiveRoundTripTest, AnArchiveChangedInPlaceReadsBackIndependently) {
  for (const int32_t chunk : {0, 2048}) {
    SCOPED_TRACE(chunk);
    ArchiveCreateParameters parameters;
    parameters.largeFormat = chunk > 0;
    parameters.rawChunkSize = chunk;
    Files files = Mixed();
    const std::string path = folder_ / ("changed" + std::to_string(chunk) + ".uvk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, &parameters));
    ASSERT_TRUE(SFileSetChecksumFlags(archive, 5));
    for (const auto& [name, content] : files) ASSERT_TRUE(AddFile(archive, name, content, 0x200)) << name;
    ASSERT_TRUE(SFileCloseArchive(archive));

    const std::string source = folder_ / ("source" + std::to_string(chunk) + ".uvk");
    ASSERT_TRUE(SFileCreateArchiveFile(source.c_str(), 1, 0, &archive, &parameters));
    const std::string copied = Content(30000, 9, true);
    ASSERT_TRUE(AddFile(archive, "copied.bin", copied, 0x200));
    ASSERT_TRUE(SFileCloseArchive(archive));

    archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(SFileSetChecksumFlags(archive, 5));
    EXPECT_EQ(SFileRemoveFile(archive, "noise.bin", 0), 1);
    files.erase("noise.bin");
    files["small.txt"] = Content(9000, 10, true);
    EXPECT_TRUE(AddFile(archive, "small.txt", files["small.txt"], 0x200 | kCreateReplace));
    EXPECT_TRUE(SFileCreateDeleteMarker(archive, "gone.txt"));
    files["gone.txt"] = "<deleted>";
    ArchiveFileHandle* file = nullptr;
    const std::string half = Content(6000, 11, false);
    for (const auto& [name, flags] : {std::pair{"half.bin", 0x200u}, {"half-unit.bin", 0x200u | kCreateSingleUnit}}) {
      ASSERT_TRUE(SFileCreateFile(archive, name, 12000, flags, &file));
      uint32_t written = 0;
      EXPECT_TRUE(SFileWriteFile(file, half.data(), static_cast<uint32_t>(half.size()), &written));
      SFileCloseFile(file);
      files[name] = half;
    }
    const ArchiveHandle from = Open(source);
    ASSERT_TRUE(SFileOpenFile(from, "copied.bin", 0, &file));
    EXPECT_TRUE(System_Ulvik::CopyFileFast(file, archive, "fast.bin", 0));
    EXPECT_TRUE(SFileCopyFileSlow(file, archive, "slow.bin", 0, 0));
    SFileCloseFile(file);
    files["fast.bin"] = files["slow.bin"] = copied;
    ASSERT_TRUE(SFileCloseArchive(archive));
    Forget(archive);
    ExpectReadBack(path, files);
  }
}

// The reader is only worth its passes if it fails damaged archives: one
// byte changed in the first file's stored bytes, which lie right behind the
// header, is found in the sector or by the chunk digests.
TEST_F(ArchiveRoundTripTest, TheIndependentReaderFindsADamagedByte) {
  struct Case {
    const char* name;
    int32_t chunk;
    uint32_t headerSize;
    const char* found;  // part of the problem's text
  };
  const Case cases[] = {{"sectors", 0, 44, "a.txt: sector"}, {"chunk digests", 1024, 208, "digest of chunk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveCreateParameters parameters;
    parameters.largeFormat = c.chunk > 0;
    parameters.rawChunkSize = c.chunk;
    const std::string path = folder_ / (std::string(c.name) + ".uvk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, &parameters));
    ASSERT_TRUE(AddFile(archive, "a.txt", Content(20000, 12, true), 0x200));
    ASSERT_TRUE(SFileCloseArchive(archive));
    std::string bytes = Corvanta::File::testing::ReadFileText(path);
    EXPECT_TRUE(archive_testing::ReadArchiveBytes(bytes).problems.empty());
    bytes[c.headerSize + 40] ^= 0x10;
    const archive_testing::ReadBack read = archive_testing::ReadArchiveBytes(bytes);
    ASSERT_FALSE(read.problems.empty());
    EXPECT_NE(read.problems.front().find(c.found), std::string::npos) << read.problems.front();
  }
}

}  // namespace
