// Archives written by the library, read back by its own reader.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/api/ArchiveCreate.h"
#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/api/UserData.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/frame/FileAccessors.h"
#include "archive/io/IOHandler.h"
#include "archive/io/WriteStep.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/BlockEntry.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ApiFixture.h"
#include "archive/write/WriteCacheBackup.h"
#include "archive/write/WriteChanges.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/hash/MD5.h"
#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::Content;
using Files = std::map<std::string, std::string>;

ArchiveCreateParameters WithChunks(int32_t chunk, uint8_t compressTables = 0) {
  ArchiveCreateParameters parameters;
  parameters.rawChunkSize = chunk;
  parameters.compressTables = compressTables;
  return parameters;
}

// Each kill test runs over an archive without and with chunk digests.
struct KillCase {
  const char* name;
  int32_t chunk;  // 0: created without extended parameters
};
constexpr KillCase kKillCases[] = {{"plain", 0}, {"chunk digests", 2048}};

class ArchiveWriteTest : public ApiTest {
 protected:
  void TearDown() override {
    System_Ulvik::SetWriteStepHook(nullptr);
    ApiTest::TearDown();
  }

  // Adds a file written in pieces of `step` bytes (0: one write).
  static bool AddFile(ArchiveHandle archive, const std::string& name, const std::string& content, uint32_t flags,
                      size_t step = 0) {
    ArchiveFileHandle* file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(content.size()), flags, &file)) return false;
    bool ok = true;
    if (step == 0) step = content.size() ? content.size() : 1;
    for (size_t offset = 0; ok && offset < content.size(); offset += step) {
      const uint32_t n = static_cast<uint32_t>(std::min(step, content.size() - offset));
      uint32_t written = 0;
      ok = SFileWriteFile(file, content.data() + offset, n, &written) && written == n;
    }
    return SFileCloseFile(file) && ok;
  }

  std::string Load(ArchiveHandle archive, const std::string& name, bool* found = nullptr) {
    void* buffer = nullptr;
    uint32_t size = 0;
    const bool ok = SFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0);
    if (found) *found = ok;
    if (!ok) return "<missing>";
    std::string text(static_cast<const char*>(buffer), size);
    SFileUnloadFile(buffer);
    return text;
  }

  // Every file of `files` reads back exactly, and nothing else is there
  // (but the delete markers `hidden`, listed and not found).
  void ExpectFiles(ArchiveHandle archive, const Files& files, const std::vector<std::string>& hidden = {}) {
    for (const auto& [name, content] : files) {
      bool found = false;
      const std::string got = Load(archive, name, &found);
      EXPECT_TRUE(found) << name;
      EXPECT_TRUE(got == content) << name << ": " << got.size() << " bytes, expected " << content.size();
    }
    Files all = files;
    for (const std::string& name : hidden) {
      EXPECT_EQ(Load(archive, name), "<missing>") << name;
      all[name];
    }
    std::string listed = Load(archive, "(listfile)");
    std::string expected;
    for (const auto& entry : all) expected += entry.first + "\r\n";
    EXPECT_EQ(listed, expected);
  }

  // Every stored range of the archive at `path`, checked from the raw file:
  // each file's stored bytes and each HET/BET section are followed by one
  // MD5 per chunk of them, and no range (digests included) overlaps another.
  void ExpectChunkDigests(const std::string& path, int32_t chunk) {
    const ArchiveHandle handle = Open(path);
    ASSERT_NE(handle, 0u);
    Archive* archive = GetArchivePtr(handle, true);
    ASSERT_TRUE(InitializeTables(archive));
    ASSERT_EQ(archive->header.rawChunkSize, chunk);
    const std::string disk = Corvanta::File::testing::ReadFileText(path);
    const uint64_t origin = archive->headerOffset;
    struct Range {
      uint64_t start, end;
      std::string what;
    };
    std::vector<Range> ranges;
    auto checked = [&](uint64_t position, uint64_t size, const std::string& what) {
      const uint64_t c = static_cast<uint64_t>(chunk);
      const uint64_t n = (size + c - 1) / c;
      const uint64_t at = origin + position;
      ASSERT_LE(at + size + 16 * n, disk.size()) << what;
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t length = std::min(c, size - i * c);
        const auto digest = Corvanta::Hash::MD5(disk.data() + at + i * c, length);
        EXPECT_EQ(disk.compare(at + size + 16 * i, 16, reinterpret_cast<const char*>(digest.data()), 16), 0)
            << what << " chunk " << i;
      }
      ranges.push_back({position, position + size + 16 * n, what});
    };
    const ArchiveHeaderFields& h = archive->header;
    for (uint32_t i = 0; i < h.blockCount; ++i) {
      const BlockEntry e = GetBlockEntry(archive, i);
      if ((e.flags & BLOCK_EXISTS) && e.storedSize > 0) checked(e.position, e.storedSize, "block " + std::to_string(i));
    }
    EXPECT_GT(h.hetSize, 0u);
    EXPECT_GT(h.betSize, 0u);
    if (h.hetSize > 0) checked(h.hetPosition, h.hetSize, "HET");
    if (h.betSize > 0) checked(h.betPosition, h.betSize, "BET");
    ranges.push_back({h.hashTablePosition, h.hashTablePosition + h.hashTableStoredSize, "hash table"});
    ranges.push_back({h.blockTablePosition, h.blockTablePosition + h.blockTableStoredSize, "block table"});
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    EXPECT_GE(ranges.front().start, h.headerSize);
    for (size_t i = 1; i < ranges.size(); ++i)
      EXPECT_LE(ranges[i - 1].end, ranges[i].start) << ranges[i - 1].what << " runs into " << ranges[i].what;
    EXPECT_LE(ranges.back().end, h.archiveSize);
    EXPECT_EQ(disk.size(), origin + h.archiveSize);
    ReleaseArchive(archive);
    SFileCloseArchive(handle);
    Forget(handle);
  }

  // A change made by a child that is killed at each of its write steps in
  // turn; `marker` is a file only the changed archive holds.
  using Change = std::function<bool(ArchiveHandle)>;
  void KillAtEveryStep(const std::string& path, const Files& before, const Files& after, const std::string& marker,
                       const Change& change, int32_t chunk);

  // A child opens the archive for writing, starts a file and ends without
  // closing: the header stays broken and the backup stays beside it.
  void LeaveUnfinished(const std::string& path, const std::string& original) {
    folder_.Write(std::filesystem::path(path).filename().string(), original);
    const pid_t child = fork();
    if (child == 0) {
      ArchiveHandle archive = 0;
      SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &archive);
      ArchiveFileHandle* file = nullptr;
      SFileCreateFile(archive, "new.txt", 3, 0, &file);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }

  std::string Create(const std::string& name, const Files& files, uint32_t flags,
                     const ArchiveCreateParameters* parameters = nullptr, uint16_t method = 2) {
    const std::string path = folder_ / name;
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, parameters));
    EXPECT_TRUE(SFileSetCompressionMethods(archive, 1, &method));
    for (const auto& [file, content] : files) EXPECT_TRUE(AddFile(archive, file, content, flags)) << file;
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()));
    return path;
  }
};

TEST_F(ArchiveWriteTest, EveryCompressionAndLayoutReadsBackByteForByte) {
  const Files files = {
      {"empty.txt", ""},
      {"small.txt", "0123456789"},
      {"dir\\one-sector.bin", Content(4096, 1, true)},
      {"dir\\three-and-a-half.bin", Content(4096 * 3 + 2048, 2, true)},
      {"noise.bin", Content(10000, 3, false)},
      {"long\\path\\with\\parts\\text.txt", Content(50000, 4, true)},
  };
  struct Case {
    const char* name;
    uint16_t method;
    uint32_t fileFlags;
    uint8_t largeFormat;
    uint8_t compressTables;
    uint32_t openFlags;
  };
  const Case cases[] = {
      {"zlib", 0x02, 0x200, 0, 0, 0},
      {"bzip2", 0x10, 0x200, 0, 0, 0},
      {"lzma", 0x12, 0x200, 0, 0, 0},
      {"sparse", 0x20, 0x200, 0, 0, 0},
      {"sparse then zlib", 0x22, 0x200, 0, 0, 0},
      {"sparse then bzip2", 0x30, 0x200, 0, 0, 0},
      {"stored plain", 0x02, 0, 0, 0, 0},
      {"large format, tables compressed", 0x02, 0x200, 1, 1, 0},
      {"large format read through HET and BET", 0x12, 0x200, 1, 1, 0x400},
      {"large format, plain tables, HET and BET", 0x02, 0, 1, 0, 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveCreateParameters parameters;
    parameters.largeFormat = c.largeFormat;
    parameters.compressTables = c.compressTables;
    const std::string path = Create(std::string(c.name) + ".uvk", files, c.fileFlags, &parameters, c.method);
    const ArchiveHandle archive = Open(path, 1, c.openFlags);
    ASSERT_NE(archive, 0u);
    EXPECT_EQ(SFileGetFormatVersion(archive), c.largeFormat ? 3 : 1);
    ExpectFiles(archive, files);
    EXPECT_TRUE(SFileVerifyArchive(archive));
    SFileCloseArchive(archive);
    Forget(archive);
  }
}

TEST_F(ArchiveWriteTest, PiecesOfAnySizeGiveTheSameFile) {
  const std::string content = Content(4096 * 3 + 2048, 7, true);
  for (const int32_t chunk : {0, 1024}) {
    for (size_t step : {size_t{1000}, size_t{4096}, size_t{1}, size_t{5000}}) {
      SCOPED_TRACE(std::to_string(step) + " bytes a piece, chunk " + std::to_string(chunk));
      const std::string path = folder_ / ("pieces" + std::to_string(step) + "-" + std::to_string(chunk) + ".uvk");
      const ArchiveCreateParameters parameters = WithChunks(chunk);
      ArchiveHandle archive = 0;
      ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, &parameters));
      EXPECT_TRUE(AddFile(archive, "a.bin", content, 0x200, step));
      EXPECT_TRUE(AddFile(archive, "b.bin", content, 0, step));
      SFileCloseArchive(archive);
      const ArchiveHandle reopened = Open(path);
      ExpectFiles(reopened, {{"a.bin", content}, {"b.bin", content}});
      SFileCloseArchive(reopened);
      Forget(reopened);
      if (chunk > 0) ExpectChunkDigests(path, chunk);
    }
  }
}

TEST_F(ArchiveWriteTest, TheWriterRefusesBadInputClearly) {
  // Sector sizes that are no power of two, or beyond what the header can
  // say; chunk sizes the reader refuses.
  const std::pair<uint32_t, int32_t> badParameters[] = {
      {0, 0}, {1000, 0}, {256, 0}, {0x60000, 0}, {4096, (1 << 24) + 1}, {4096, 0x7FFFFFFF}};
  for (const auto& [sectorSize, chunk] : badParameters) {
    ArchiveCreateParameters parameters;
    parameters.sectorSize = sectorSize;
    parameters.rawChunkSize = chunk;
    ArchiveHandle archive = 0;
    const std::string path = folder_ / "bad.uvk";
    EXPECT_FALSE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, &parameters)) << sectorSize << " " << chunk;
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETERS);
    EXPECT_FALSE(Corvanta::File::IsFile(path.c_str()));
  }
  const std::string path = folder_ / "a.uvk";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr));
  ArchiveFileHandle* file = nullptr;
  // A line break would split the listfile's line.
  EXPECT_FALSE(SFileCreateFile(archive, "two\nlines", 1, 0, &file));
  EXPECT_FALSE(SFileCreateFile(archive, "cr\rname", 1, 0, &file));
  ASSERT_TRUE(SFileCreateFile(archive, "x.bin", 10, 0x200, &file));
  uint32_t written = 0;
  EXPECT_FALSE(SFileWriteFile(file, "0123456789AB", 12, &written));  // beyond the announced size
  ASSERT_TRUE(SFileWriteFile(file, "01234", 5, &written));
  EXPECT_TRUE(SFileCloseFile(file));
  // Sectors are not enciphered on writing, so an entry may not say they are;
  // nor may it name a compression other than the multi-method sectors
  // written (0x100 and the like say "imploded").
  for (const uint32_t refused : {0x10200u, 0x10000u, 0x30200u, 0x100u, 0x300u, 0x800u, 0x1000100u, 0xFF00u}) {
    archive_testing::ClearErrorChain();
    EXPECT_FALSE(SFileCreateFile(archive, "secret.bin", 10, refused, &file)) << std::hex << refused;
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(archive_testing::NewestErrorText(), "SFileCreateFile - SFILE_ERROR_INVALID_PARAMETER - secret.bin");
  }
  // The same name again without replace fails quietly; with it, it replaces.
  EXPECT_FALSE(SFileCreateFile(archive, "x.bin", 3, 0, &file));
  EXPECT_TRUE(AddFile(archive, "x.bin", "new", kCreateReplace));
  SFileCloseArchive(archive);

  const ArchiveHandle reopened = Open(path);
  ExpectFiles(reopened, {{"x.bin", "new"}});
  // A read-only archive takes no change.
  EXPECT_FALSE(SFileCreateFile(reopened, "y.bin", 1, 0, &file));
  EXPECT_EQ(SFileRemoveFile(reopened, "x.bin", 0), 0);
}

// Content is written in order: a write anywhere but right after the bytes
// already written is refused and changes nothing.
TEST_F(ArchiveWriteTest, WritesMustContinueWhereTheLastOneEnded) {
  const std::string content = Content(12000, 81, true);
  for (const uint32_t flags : {0u, 0x200u}) {
    SCOPED_TRACE(flags);
    const std::string path = folder_ / ("order" + std::to_string(flags) + ".uvk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr));
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "f.bin", static_cast<uint32_t>(content.size()), flags, &file));
    uint32_t written = 0;
    ASSERT_TRUE(SFileWriteFile(file, content.data(), 5000, &written));
    for (const int64_t at : {int64_t{0}, int64_t{100}, int64_t{6000}}) {
      SFileSetFilePosition(file, at);
      EXPECT_FALSE(SFileWriteFile(file, "xxxx", 4, &written)) << at;
    }
    SFileSetFilePosition(file, 5000);
    EXPECT_TRUE(SFileWriteFile(file, content.data() + 5000, static_cast<uint32_t>(content.size() - 5000), &written));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(archive));
    ExpectFiles(Open(path), {{"f.bin", content}});
  }
}

TEST_F(ArchiveWriteTest, AFileClosedEarlyKeepsWhatWasWritten) {
  const std::string content = Content(10000, 9, true);
  for (const auto& [flags, chunk] : {std::pair{0u, 0}, {0x200u, 0}, {0u, 1024}, {0x200u, 1024}}) {
    SCOPED_TRACE("flags " + std::to_string(flags) + ", chunk " + std::to_string(chunk));
    const std::string path = folder_ / ("early" + std::to_string(flags) + "-" + std::to_string(chunk) + ".uvk");
    const ArchiveCreateParameters parameters = WithChunks(chunk);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, &parameters));
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "half.bin", 10000, flags, &file));
    uint32_t written = 0;
    ASSERT_TRUE(SFileWriteFile(file, content.data(), 5000, &written));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCreateFile(archive, "never.bin", 300, flags, &file));
    SFileCloseFile(file);
    EXPECT_TRUE(AddFile(archive, "after.bin", "after", flags));
    SFileCloseArchive(archive);
    const ArchiveHandle reopened = Open(path);
    ExpectFiles(reopened, {{"after.bin", "after"}, {"half.bin", content.substr(0, 5000)}, {"never.bin", ""}});
    SFileCloseArchive(reopened);
    Forget(reopened);
    if (chunk > 0) ExpectChunkDigests(path, chunk);
  }
}

TEST_F(ArchiveWriteTest, ChangesToAnExistingArchiveKeepTheOtherFiles) {
  Files files = {{"keep.txt", Content(9000, 1, true)},
                 {"drop.txt", Content(7000, 2, true)},
                 {"last.bin", Content(3000, 3, false)}};
  const std::string path = Create("base.uvk", files, 0x200);
  ArchiveHandle archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  ASSERT_NE(archive, 0u);
  EXPECT_EQ(SFileRemoveFile(archive, "drop.txt", 0), 1);
  EXPECT_EQ(SFileRemoveFile(archive, "missing.txt", 0), 0);
  EXPECT_TRUE(AddFile(archive, "added.txt", Content(20000, 4, true), 0x200));
  EXPECT_TRUE(SFileCreateDeleteMarker(archive, "hidden.txt"));
  // While changing, the backup exists and the header no longer looks valid.
  EXPECT_TRUE(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()));
  SFileCloseArchive(archive);
  Forget(archive);
  EXPECT_FALSE(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()));

  files.erase("drop.txt");
  files["added.txt"] = Content(20000, 4, true);
  files["hidden.txt"] = "<missing>";
  const ArchiveHandle reopened = Open(path);
  for (const auto& [name, content] : files) EXPECT_EQ(Load(reopened, name), content) << name;
  EXPECT_EQ(Load(reopened, "drop.txt"), "<missing>");
  EXPECT_TRUE(SFileVerifyArchive(reopened));
}

TEST_F(ArchiveWriteTest, ADeleteMarkerHidesTheFileOfALaterArchive) {
  const std::string lower = Create("lower.uvk", {{"shared.txt", "old"}}, 0);
  const std::string upper = folder_ / "upper.uvk";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(upper.c_str(), 1, 0, &archive, nullptr));
  ASSERT_TRUE(SFileCreateDeleteMarker(archive, "shared.txt"));
  SFileCloseArchive(archive);
  Open(lower, 1);
  const ArchiveHandle top = Open(upper, 2);
  EXPECT_EQ(GetFileBlockEntry(0, "shared.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, kAnyStoredSize),
            kLookupDeleted);
  EXPECT_NE(top, 0u);
}

TEST_F(ArchiveWriteTest, CopiesFastAndSlowGiveTheSameContent) {
  const Files files = {{"a.bin", Content(30000, 5, true)}, {"b.bin", Content(5000, 6, false)}};
  const std::string source = Create("source.uvk", files, 0x200);
  const ArchiveHandle from = Open(source);
  const std::string path = folder_ / "copy.uvk";
  ArchiveHandle to = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &to, nullptr));
  for (const auto& [name, content] : files) {
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(from, name.c_str(), 0, &file));
    EXPECT_TRUE(SFileCopyFile(file, to, ("fast\\" + name).c_str(), 0, 0));
    EXPECT_TRUE(SFileCopyFileSlow(file, to, ("slow\\" + name).c_str(), 0x200, 0));
    // A start offset never takes the fast path: the copy is the rest of the content.
    EXPECT_TRUE(SFileCopyFile(file, to, ("tail\\" + name).c_str(), 0, 100));
    SFileCloseFile(file);
  }
  SFileCloseArchive(to);
  const ArchiveHandle copied = Open(path);
  for (const auto& [name, content] : files) {
    EXPECT_EQ(Load(copied, "fast\\" + name), content);
    EXPECT_EQ(Load(copied, "slow\\" + name), content);
    EXPECT_EQ(Load(copied, "tail\\" + name), content.substr(100));
  }
}

TEST_F(ArchiveWriteTest, AFastCopyToAnArchiveThatIsGoneMakesNothing) {
  const ArchiveHandle from = Open(Create("source.uvk", {{"a.bin", Content(3000, 5, true)}}, 0x200));
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(from, "a.bin", 0, &file));
  archive_testing::ClearErrorChain();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(System_Ulvik::CopyFileFast(file, 0x10000000000F0Full, "copy.bin", 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "System_Ulvik::CopyFileFast: SFileGetChecksumFlags() failed\n");
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
  EXPECT_EQ(archive_testing::NewestErrorText(), "System_Ulvik::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
  SFileCloseFile(file);
}

// A source of 4 GiB or more cannot become one file: the slow copy refuses it
// before it creates anything. The source is a sparse disk file.
TEST_F(ArchiveWriteTest, TheSlowCopyRefusesASourceOf5GiB) {
  const std::string huge = folder_ / "huge.bin";
  { std::ofstream(huge, std::ios::binary) << "x"; }
  std::filesystem::resize_file(huge, 5ull << 30);
  ArchiveFileHandle* source = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, huge.c_str(), nullptr, kLookupDiskPath, &source, nullptr, kAnyStoredSize), 2);
  const std::string path = folder_ / "target.uvk";
  ArchiveHandle target = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &target, nullptr));
  archive_testing::ClearErrorChain();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SFileCopyFileSlow(source, target, "huge.bin", 0x200, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "InternalCopyFileSlow: source file is too large\n");
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
  EXPECT_EQ(archive_testing::NewestErrorText(), "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
  SFileCloseFile(source);
  ASSERT_TRUE(SFileCloseArchive(target));
  ExpectFiles(Open(path), {});
}

// A copy whose source gives out part of the way (a disk file that shrank
// after it was opened) makes nothing: the file it was to replace stays, and
// the rest of the change is written.
TEST_F(ArchiveWriteTest, ACopyThatStopsEarlyLeavesTheFileItWasToReplace) {
  const std::string old = Content(4000, 21, true);
  const std::string path = Create("copy.uvk", {{"f.bin", old}, {"keep.txt", "keep"}}, 0x200);
  const std::string shrinking = folder_.Write("shrinking.bin", Content(300000, 22, false));
  ArchiveFileHandle* source = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, shrinking.c_str(), nullptr, kLookupDiskPath, &source, nullptr, kAnyStoredSize), 2);
  std::filesystem::resize_file(shrinking, 140000);
  const ArchiveHandle archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SFileCopyFileSlow(source, archive, "f.bin", 0x200 | kCreateReplace, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "InternalCopyFileSlow: Read() failed\n");
  SFileCloseFile(source);
  EXPECT_EQ(Load(archive, "f.bin"), old);
  ASSERT_TRUE(AddFile(archive, "after.txt", "after", 0));
  EXPECT_TRUE(SFileCloseArchive(archive));
  Forget(archive);
  ExpectFiles(Open(path), {{"f.bin", old}, {"keep.txt", "keep"}, {"after.txt", "after"}});
}

// A view writes into its parent under the view's prefix.
TEST_F(ArchiveWriteTest, FilesMadeAndRemovedThroughAViewLieUnderItsPrefix) {
  const std::string path = Create("parent.uvk", {{"sub\\old.txt", "old"}, {"top.txt", "top"}}, 0);
  const ArchiveHandle parent = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  ArchiveHandle view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(parent, "sub", 1, &view));
  EXPECT_TRUE(AddFile(view, "new.txt", "made in the view", 0x200));
  EXPECT_EQ(SFileRemoveFile(view, "old.txt", 0), 1);
  SFileCloseArchive(view);
  ASSERT_TRUE(SFileCloseArchive(parent));
  Forget(parent);
  ExpectFiles(Open(path), {{"sub\\new.txt", "made in the view"}, {"top.txt", "top"}});
}

// The space of the file whose data ends the archive goes back when it is
// removed, but only in an archive made in this session: in an older one that
// space still belongs to the archive the write-cache backup gives back.
TEST_F(ArchiveWriteTest, TheLastFilesSpaceIsTakenAgainOnlyWhenNoBackupNeedsIt) {
  auto positionOf = [&](const std::string& path, const char* name) {
    const ArchiveHandle handle = Open(path);
    Archive* archive = GetArchivePtr(handle, true);
    EXPECT_TRUE(InitializeTables(archive));
    const int32_t index = FindHashEntry(archive, name, false);
    const uint64_t position =
        index >= 0 ? GetBlockEntry(archive, archive->hashes[index].blockIndex).position : UINT64_MAX;
    ReleaseArchive(archive);
    SFileCloseArchive(handle);
    Forget(handle);
    return position;
  };
  const std::string first = Content(5000, 31, false), last = Content(7000, 32, false), next = Content(7000, 33, false);
  // Made in this session: the next file takes the removed one's place.
  const std::string fresh = folder_ / "fresh.uvk";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(fresh.c_str(), 1, 0, &archive, nullptr));
  ASSERT_TRUE(AddFile(archive, "first.bin", first, 0));
  ASSERT_TRUE(AddFile(archive, "last.bin", last, 0));
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(archive, "last.bin", 0, &file));
  const uint64_t lastPlace = file->stream->entry.dataPosition;
  SFileCloseFile(file);
  EXPECT_EQ(SFileRemoveFile(archive, "last.bin", 0), 1);
  ASSERT_TRUE(AddFile(archive, "next.bin", next, 0));
  ASSERT_TRUE(SFileCloseArchive(archive));
  EXPECT_EQ(positionOf(fresh, "next.bin"), lastPlace);
  ExpectFiles(Open(fresh), {{"first.bin", first}, {"next.bin", next}});

  // An older archive: the removed data stays until the change is written.
  const std::string older = Create("older.uvk", {{"first.bin", first}, {"last.bin", last}}, 0);
  const uint64_t olderLast = positionOf(older, "last.bin");
  archive = Open(older, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  EXPECT_EQ(SFileRemoveFile(archive, "last.bin", 0), 1);
  ASSERT_TRUE(AddFile(archive, "next.bin", next, 0));
  ASSERT_TRUE(SFileCloseArchive(archive));
  Forget(archive);
  EXPECT_GE(positionOf(older, "next.bin"), olderLast + last.size());
  ExpectFiles(Open(older), {{"first.bin", first}, {"next.bin", next}});
}

// A version-0 archive has no hi-block table: a place beyond 4 GiB cannot be
// written down, and the block table says so instead of cutting it.
TEST_F(ArchiveWriteTest, AVersion0ArchiveRefusesPlacesBeyond4GiB) {
  archive_testing::ArchiveLayout layout = archive_api_testing::WithListfile({{"a.txt", "alpha"}});
  layout.version = 0;
  const ArchiveHandle handle = Open(WriteArchive("v0.uvk", layout), 1, ARCHIVE_OPEN_WRITE_BACKUP);
  ASSERT_TRUE(AddFile(handle, "b.txt", "beta", 0));
  Archive* archive = GetArchivePtr(handle, true);
  ASSERT_NE(archive, nullptr);
  archive->blocks.back().position = 5ull << 30;
  bool needsHiBlock = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteBlockTable(archive, &needsHiBlock, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
  EXPECT_TRUE(needsHiBlock);
  ReleaseArchive(archive);
  SFileCloseArchiveDiscard(handle);
  Forget(handle);
}

// A hash table with no free slot left grows to 65,536 entries when a name
// must go in, and every name is found again after the rehash.
TEST_F(ArchiveWriteTest, AFullHashTableGrowsForTheNextName) {
  archive_testing::ArchiveLayout layout =
      archive_api_testing::WithListfile({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
  layout.hashCount = 4;  // full with the listfile
  const ArchiveHandle handle = Open(WriteArchive("full.uvk", layout), 1, ARCHIVE_OPEN_WRITE_BACKUP);
  Archive* archive = GetArchivePtr(handle, true);
  ASSERT_NE(archive, nullptr);
  // Preparing the archive takes the listfile's slot; d.txt fills it again.
  ASSERT_TRUE(AddFile(handle, "d.txt", "delta", 0));
  EXPECT_EQ(archive->hashes.size(), 4u);
  ASSERT_TRUE(AddFile(handle, "e.txt", "epsilon", 0));
  EXPECT_EQ(archive->hashes.size(), 65536u);
  ReleaseArchive(archive);
  ASSERT_TRUE(SFileCloseArchive(handle));
  Forget(handle);
  ExpectFiles(Open(folder_ / "full.uvk"),
              {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}, {"d.txt", "delta"}, {"e.txt", "epsilon"}});
}

TEST_F(ArchiveWriteTest, HashTableSizesFollowTheBlockCount) {
  const std::pair<uint32_t, uint32_t> cases[] = {{40000, 65536},    {3, 4}, {13, 32}, {0, 4}, {0x8000, 0x10000},
                                                 {0x10000, 0x20000}};
  for (const auto& [blocks, size] : cases) EXPECT_EQ(HashTableSizeFor(blocks), size) << blocks;
}

std::string DiskBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stored bytes of a file, straight from the archive file.
std::string StoredBytes(ArchiveHandle archive, const std::string& path, const std::string& name) {
  ArchiveFileHandle* file = nullptr;
  if (!SFileOpenFile(archive, name.c_str(), 0, &file)) return "<missing>";
  const uint64_t position = SFileGetFileDataPosition(file);
  const uint64_t stored = SFileGetFileCompressedSize(file);
  SFileCloseFile(file);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(stored, '\0');
  in.seekg(static_cast<std::streamoff>(position));
  in.read(bytes.data(), static_cast<std::streamsize>(stored));
  return bytes;
}

// The stored layout of compressed files: one sector or less is a single
// unit with no table; more sectors get a table of N + 2 entries whose first
// is its own size, and a checksum table only when a sector is stored as it
// is. Written in pieces, a file is stored exactly as written at once.
TEST_F(ArchiveWriteTest, CompressedFilesAreStoredInTheLayoutReadersExpect) {
  struct Case {
    const char* name;
    std::string content;
    bool singleUnit;
    bool checksumTable;
  };
  const Case cases[] = {
      {"ten bytes", "0123456789", true, false},
      {"one sector", Content(4096, 61, true), true, false},
      {"three and a half sectors", Content(4096 * 3 + 2048, 62, true), false, false},
      {"three and a half sectors of noise", Content(4096 * 3 + 2048, 63, false), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored[2];
    for (const size_t step : {size_t{0}, size_t{1000}}) {
      const std::string path = folder_ / (std::string(c.name) + std::to_string(step) + ".uvk");
      ArchiveHandle archive = 0;
      ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr));
      ASSERT_TRUE(AddFile(archive, "f.bin", c.content, 0x200, step));
      ASSERT_TRUE(SFileCloseArchive(archive));
      archive = Open(path);
      stored[step != 0] = StoredBytes(archive, path, "f.bin");
      ArchiveHandle found = 0;
      Archive* owner = nullptr;
      BlockEntry entry;
      ASSERT_TRUE(SFileGetFileEntry(archive, "f.bin", nullptr, 0, &found, &owner, &entry));
      ReleaseArchive(owner);
      EXPECT_EQ((entry.flags & BLOCK_SINGLE_UNIT) != 0, c.singleUnit);
      EXPECT_EQ((entry.flags & BLOCK_WRITER_CLEARED) != 0, !c.singleUnit);
      EXPECT_EQ(Load(archive, "f.bin"), c.content);
    }
    EXPECT_TRUE(stored[0] == stored[1]) << "written in pieces, stored otherwise";
    const std::string& bytes = stored[0];
    if (c.singleUnit) {
      // The content itself, or a method byte and the compressed content, from offset 0.
      EXPECT_TRUE(bytes == c.content || (bytes[0] == 0x02 && bytes.size() < c.content.size()));
      continue;
    }
    ASSERT_GE(bytes.size(), 24u);
    auto entryAt = [&](int i) {
      uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(bytes[4 * i + k]);
      return v;
    };
    EXPECT_EQ(entryAt(0), 24u);  // 4 sectors: 6 entries
    EXPECT_EQ(entryAt(5) > entryAt(4), c.checksumTable);
    EXPECT_EQ(entryAt(5), bytes.size());
  }
}

TEST_F(ArchiveWriteTest, ACompressorStoresBytesAsAFileWouldWithoutAddingOne) {
  struct Case {
    const char* name;
    std::string content;
    uint32_t flags;
    uint32_t step;
  };
  const Case cases[] = {
      {"sectors and checksums", Content(4096 * 3 + 2048, 11, true), 0x200, 1000},
      {"one sector becomes a single unit", Content(300, 12, true), 0x200, 0},
      {"plain", Content(5000, 13, false), 0, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two archives made alike; only one of them also feeds a compressor.
    std::string made[2];
    std::string compressed;
    uint32_t compressorFlags = 0;
    for (int withCompressor = 0; withCompressor < 2; ++withCompressor) {
      made[withCompressor] = folder_ / (std::string(c.name) + std::to_string(withCompressor) + ".uvk");
      ArchiveHandle archive = 0;
      ASSERT_TRUE(SFileCreateArchiveFile(made[withCompressor].c_str(), 1, 0, &archive, nullptr));
      EXPECT_TRUE(AddFile(archive, "before.bin", Content(3000, 14, true), 0x200));
      if (withCompressor) {
        ArchiveFileHandle* compressor = nullptr;
        ASSERT_TRUE(SFileOpenUlvikCompressor(archive, static_cast<uint32_t>(c.content.size()), c.flags, &compressor));
        EXPECT_EQ(SFileGetFileArchive(compressor), 0u);
        const uint32_t step = c.step ? c.step : static_cast<uint32_t>(c.content.size());
        for (size_t offset = 0; offset < c.content.size(); offset += step) {
          const uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, c.content.size() - offset));
          uint32_t written = 0;
          ASSERT_TRUE(SFileWriteFile(compressor, c.content.data() + offset, n, &written));
          EXPECT_EQ(written, n);
        }
        System_Ulvik::FileStream* stored = compressor->stream->handler->Base();
        compressed.assign(reinterpret_cast<const char*>(stored->memory->bytes), stored->memory->size);
        EXPECT_EQ(SFileGetFileCompressedSize(compressor), compressed.size());
        compressorFlags = SFileGetFileFlags(compressor);
        // What went in comes back out of the same stream.
        SFileSetFilePosition(compressor, 0);
        std::string back(c.content.size(), '\0');
        uint32_t read = 0;
        EXPECT_TRUE(SFileReadFile(compressor, back.data(), static_cast<uint32_t>(back.size()), &read));
        EXPECT_TRUE(back == c.content);
        EXPECT_TRUE(SFileCloseFile(compressor));
      }
      EXPECT_TRUE(AddFile(archive, "same.bin", c.content, c.flags));
      EXPECT_TRUE(SFileCloseArchive(archive));
    }
    EXPECT_TRUE(DiskBytes(made[0]) == DiskBytes(made[1]));
    const ArchiveHandle reopened = Open(made[1]);
    ExpectFiles(reopened, {{"before.bin", Content(3000, 14, true)}, {"same.bin", c.content}});
    EXPECT_TRUE(StoredBytes(reopened, made[1], "same.bin") == compressed);
    ArchiveFileHandle* same = nullptr;
    ASSERT_TRUE(SFileOpenFile(reopened, "same.bin", 0, &same));
    EXPECT_EQ(SFileGetFileFlags(same) & BLOCK_SINGLE_UNIT, compressorFlags & BLOCK_SINGLE_UNIT);
    SFileCloseFile(same);
    if (c.flags & 0x200) {
      EXPECT_LT(compressed.size(), c.content.size());
    }
    SFileCloseArchive(reopened);
    Forget(reopened);
  }
  // A read-only archive cannot give a writing stream.
  const ArchiveHandle readOnly = Open(folder_ / "plain0.uvk");
  archive_testing::ClearErrorChain();
  ArchiveFileHandle* compressor = nullptr;
  EXPECT_FALSE(SFileOpenUlvikCompressor(readOnly, 100, 0x200, &compressor));
  EXPECT_EQ(compressor, nullptr);
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
  EXPECT_EQ(archive_testing::NewestErrorText(), "SFileOpenUlvikCompressor - SFILE_ERROR_FILE_INVALID");
}

// The block table rewritten over its own place: a changed entry takes effect
// without the archive becoming writable, and a table that outgrew its place
// leaves the file alone.
TEST_F(ArchiveWriteTest, TheBlockTableIsRewrittenInPlaceOnlyWhenItFits) {
  ArchiveCreateParameters large;
  large.largeFormat = 1;
  const struct {
    const char* name;
    const ArchiveCreateParameters* parameters;
  } cases[] = {{"v1.uvk", nullptr}, {"v3.uvk", &large}};
  for (const auto& c : cases) {
    const Files files = {{"a.txt", Content(5000, 1, true)}, {"b.txt", Content(7000, 2, true)}};
    const std::string path = Create(c.name, files, 0x200, c.parameters);
    ArchiveHandle handle = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
    ASSERT_NE(handle, 0u) << c.name;
    Archive* archive = GetArchivePtr(handle, true);
    ASSERT_TRUE(InitializeTables(archive)) << c.name;
    const std::string before = DiskBytes(path);
    EXPECT_TRUE(WriteArchiveBlockTable(archive)) << c.name;
    EXPECT_EQ(DiskBytes(path), before) << c.name;

    BlockEntry* b = nullptr;
    for (BlockEntry& e : archive->blocks)
      if (e.fileSize == 7000) b = &e;
    ASSERT_NE(b, nullptr) << c.name;
    b->flags &= ~uint32_t{BLOCK_EXISTS};
    EXPECT_TRUE(WriteArchiveBlockTable(archive)) << c.name;
    const std::string changed = DiskBytes(path);
    EXPECT_NE(changed, before) << c.name;
    EXPECT_EQ(changed.size(), before.size()) << c.name;

    archive->blocks.push_back(archive->blocks.front());
    EXPECT_FALSE(WriteArchiveBlockTable(archive)) << c.name;
    EXPECT_EQ(DiskBytes(path), changed) << c.name;
    archive->blocks.pop_back();

    const uint64_t end = archive->archiveEnd;
    ResetTablePositions(archive);
    EXPECT_EQ(archive->header.blockTablePosition, end - archive->headerOffset);
    EXPECT_EQ(archive->header.hashTablePosition, end - archive->headerOffset);
    EXPECT_EQ(archive->header.hiBlockPosition, 0u);
    ReleaseArchive(archive);
    EXPECT_TRUE(SFileCloseArchive(handle));
    Forget(handle);
    EXPECT_EQ(DiskBytes(path), changed) << c.name;

    const ArchiveHandle reopened = Open(path);
    EXPECT_EQ(Load(reopened, "a.txt"), files.at("a.txt")) << c.name;
    EXPECT_EQ(Load(reopened, "b.txt"), "<missing>") << c.name;
  }
}

// The user-data area in front of a new archive: the header lies behind it at
// a multiple of 512, and the bytes written there read back after a reopen.
TEST_F(ArchiveWriteTest, UserDataMadeWithTheArchiveReadsBackInFrontOfIt) {
  const std::pair<uint32_t, uint64_t> cases[] = {{100, 512}, {500, 512}, {501, 1024}, {3000, 3072}};
  for (const auto& [size, headerOffset] : cases) {
    const std::string path = folder_ / ("user" + std::to_string(size) + ".uvk");
    const std::string userData = Content(size, size, false);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, size, &archive, nullptr)) << size;
    ArchiveFileHandle* file = nullptr;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileCreateArchiveUserData(archive, size + 1, &file)) << size;
    EXPECT_EQ(SFileGetLastError(), uint32_t{SFILE_ERROR_INVALID_PARAMETER});
    ASSERT_TRUE(SFileCreateArchiveUserData(archive, size / 2, &file)) << size;
    uint32_t written = 0;
    EXPECT_TRUE(SFileWriteFile(file, userData.data(), size, &written)) << size;
    EXPECT_EQ(written, size);
    EXPECT_TRUE(SFileCloseFile(file));
    EXPECT_TRUE(AddFile(archive, "inside.txt", Content(9000, 3, true), 0x200)) << size;
    EXPECT_TRUE(SFileCloseArchive(archive));

    const ArchiveHandle reopened = Open(path);
    uint64_t offset = 0;
    EXPECT_TRUE(SFileGetArchiveOffset(reopened, &offset));
    EXPECT_EQ(offset, headerOffset) << size;
    EXPECT_EQ(Load(reopened, "inside.txt"), Content(9000, 3, true)) << size;
    EXPECT_TRUE(SFileVerifyArchive(reopened)) << size;
    ASSERT_TRUE(SFileOpenArchiveUserData(reopened, &file)) << size;
    std::string back(size + 10, '\0');
    uint32_t read = 0;
    EXPECT_TRUE(SFileReadFile(file, back.data(), size + 10, &read));
    back.resize(read);
    EXPECT_TRUE(back == userData) << size << ": " << read << " bytes";
    SFileCloseFile(file);
  }
}

// Once written, the area belongs to the archive's old content: a later change
// of the archive may not write over it.
TEST_F(ArchiveWriteTest, UserDataOfAnExistingArchiveIsReadOnly) {
  const std::string path = folder_ / "old.uvk";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 64, &archive, nullptr));
  EXPECT_TRUE(AddFile(archive, "a.txt", "alpha", 0));
  EXPECT_TRUE(SFileCloseArchive(archive));
  archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  ArchiveFileHandle* file = nullptr;
  EXPECT_FALSE(SFileCreateArchiveUserData(archive, 64, &file));
  EXPECT_TRUE(SFileOpenArchiveUserData(Open(path), &file));
  SFileCloseFile(file);
}

TEST_F(ArchiveWriteTest, CreateArchiveExMakesTheFileThenTheArchive) {
  struct Case {
    const char* name;
    uint32_t flags;
    int64_t preallocate;
    uint64_t minimumFileSize;
    int32_t chunk;
  };
  const Case cases[] = {
      {"plain.uvk", 0, 0, 0, 0}, {"grown.uvk", 0x2000, 1 << 20, 1 << 20, 0}, {"chunked.uvk", 0, 0, 0, 4096}};
  for (const Case& c : cases) {
    const std::string path = folder_ / c.name;
    ArchiveCreateInfo info;
    info.openFlags = c.flags;
    InitArchiveCreateInfo(&info);
    EXPECT_EQ(info.openFlags, c.flags);
    EXPECT_EQ(info.parameters.sectorSize, 16384u);
    info.preallocate.targetSize = c.preallocate;
    info.parameters.minimumFileSize = c.minimumFileSize;
    info.userDataSize = 200;
    info.parameters.rawChunkSize = c.chunk;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveEx(path.c_str(), &archive, &info)) << c.name;
    EXPECT_EQ(SFileGetCreateChunkSize(archive), c.chunk) << c.name;
    EXPECT_EQ(SFileGetRawChunkSize(archive), c.chunk) << c.name;
    EXPECT_EQ(SFileGetFormatVersion(archive), c.chunk > 0 ? 3 : 1) << c.name;
    if (c.flags == 0) {
      EXPECT_EQ(info.preallocate.result, kCreateFileMade);
    }
    EXPECT_TRUE(AddFile(archive, "a.bin", Content(40000, 7, false), 0x200)) << c.name;
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_GE(std::filesystem::file_size(path), static_cast<uint64_t>(c.preallocate)) << c.name;
    const ArchiveHandle reopened = Open(path);
    EXPECT_EQ(Load(reopened, "a.bin"), Content(40000, 7, false)) << c.name;
    EXPECT_TRUE(SFileVerifyArchive(reopened)) << c.name;
    if (c.chunk > 0) ExpectChunkDigests(path, c.chunk);
  }
  ArchiveCreateInfo info;
  InitArchiveCreateInfo(&info);
  ArchiveHandle archive = 0;
  Corvanta::SetLastError(0);
  EXPECT_FALSE(SFileCreateArchiveEx("", &archive, &info));
  EXPECT_EQ(Corvanta::GetLastError(), 0);
  const std::string missing = folder_ / "no/such/dir/x.uvk";
  EXPECT_FALSE(SFileCreateArchiveEx(missing.c_str(), &archive, &info));
  EXPECT_EQ(Corvanta::GetLastError(), 3);
  EXPECT_EQ(info.preallocate.result, kCreateFileNotMade);
  EXPECT_EQ(archive, 0u);
}

// An archive open for writing has one writer: a second writable open, or a
// create over the same file, is refused while the first writes (from this
// process or another), and never touches the first writer's backup.
TEST_F(ArchiveWriteTest, ASecondWriterIsRefusedWhileTheFirstWrites) {
  const Files before = {{"old.txt", Content(5000, 61, true)}};
  using Second = std::function<bool(const std::string& path)>;
  const struct {
    const char* name;
    Second open;
  } seconds[] = {
      {"writable open",
       [](const std::string& path) {
         ArchiveHandle other = 0;
         const bool opened = SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &other);
         if (opened) SFileCloseArchive(other);
         return opened;
       }},
      {"writable open in another process",
       [](const std::string& path) {
         const pid_t child = fork();
         if (child == 0) {
           ArchiveHandle other = 0;
           _exit(SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &other) ? 1 : 0);
         }
         int status = 0;
         return waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
       }},
      {"create over it",
       [](const std::string& path) {
         ArchiveHandle other = 0;
         const bool made = SFileCreateArchiveFile(path.c_str(), 1, 0, &other, nullptr);
         if (made) SFileCloseArchive(other);
         return made;
       }},
      {"create with the extended call",
       [](const std::string& path) {
         ArchiveCreateInfo info;
         InitArchiveCreateInfo(&info);
         ArchiveHandle other = 0;
         const bool made = SFileCreateArchiveEx(path.c_str(), &other, &info);
         if (made) SFileCloseArchive(other);
         return made;
       }},
  };
  for (const auto& second : seconds) {
    SCOPED_TRACE(second.name);
    const std::string path = Create("two.uvk", before, 0x200);
    const std::string backup = WriteCacheBackupName(path.c_str());
    ArchiveHandle first = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &first));
    ASSERT_TRUE(AddFile(first, "first.txt", Content(3000, 62, true), 0x200));
    const std::string saved = Corvanta::File::testing::ReadFileText(backup);
    ASSERT_FALSE(saved.empty());
    archive_testing::ClearErrorChain();
    EXPECT_FALSE(second.open(path));
    if (std::string(second.name) == "writable open") {
      EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_OPEN_FAILED);
      EXPECT_EQ(archive_testing::NewestErrorText(), "SFileOpenArchive - Open Failed - " + path);
    }
    EXPECT_TRUE(Corvanta::File::testing::ReadFileText(backup) == saved);
    // A reader is let in and finds the archive as it was before the writer came.
    ArchiveHandle reader = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &reader));
    ExpectFiles(reader, before);
    SFileCloseArchive(reader);
    ASSERT_TRUE(AddFile(first, "second.txt", Content(4000, 63, true), 0x200));
    EXPECT_TRUE(SFileCloseArchive(first));
    Files after = before;
    after["first.txt"] = Content(3000, 62, true);
    after["second.txt"] = Content(4000, 63, true);
    const ArchiveHandle reopened = Open(path);
    ExpectFiles(reopened, after);
    SFileCloseArchive(reopened);
    Forget(reopened);
    // Once the first writer is gone the next one is let in.
    EXPECT_TRUE(second.open(path));
  }
}

// A reader of an archive whose change was cut short reads it as it was
// through an exact backup, and changes neither file; the next writer
// replays that backup. Any other backup is never used.
TEST_F(ArchiveWriteTest, AnExactBackupIsReadThroughByReadersAndReplayedByTheNextWriter) {
  const Files before = {{"one.txt", Content(6000, 1, true)}, {"two.txt", "two"}};
  const std::string base = Create("base.uvk", before, 0x200);
  const std::string original = Corvanta::File::testing::ReadFileText(base);
  const std::string backup = WriteCacheBackupName(base.c_str());
  // Looking for a backup that is not there leaves no word on the error chain.
  archive_testing::ClearErrorChain();
  ArchiveHandle plain = 0;
  ASSERT_TRUE(SFileOpenArchive(base.c_str(), 1, 0, &plain));
  for (const Corvanta::ErrorChain* node = Corvanta::GetErrorState().chain; node != nullptr; node = node->next)
    EXPECT_EQ(std::string(node->message ? node->message : "").find(".writeCacheBackup"), std::string::npos);
  SFileCloseArchive(plain);
  struct Case {
    const char* name;
    int extraBytes;
    int flipAt;  // -1: none
    bool replayed;
  };
  const Case cases[] = {{"exact", 0, -1, true}, {"one byte longer", 1, -1, false}, {"one byte changed", 0, 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaveUnfinished(base, original);
    std::string saved = Corvanta::File::testing::ReadFileText(backup);
    ASSERT_FALSE(saved.empty());
    EXPECT_NE(Corvanta::File::testing::ReadFileText(base), original);
    saved.append(c.extraBytes, 'x');
    if (c.flipAt >= 0) saved[c.flipAt] ^= 1;
    folder_.Write("base.uvk.writeCacheBackup", saved);
    const std::string broken = Corvanta::File::testing::ReadFileText(base);
    ArchiveHandle archive = 0;
    EXPECT_EQ(SFileOpenArchive(base.c_str(), 1, 0, &archive), c.replayed);
    if (archive != 0) {
      ExpectFiles(archive, before);
      EXPECT_TRUE(SFileVerifyArchive(archive));
      SFileCloseArchive(archive);
      archive = 0;
    }
    EXPECT_TRUE(Corvanta::File::testing::ReadFileText(backup) == saved);
    EXPECT_TRUE(Corvanta::File::testing::ReadFileText(base) == broken);
    EXPECT_TRUE(SFileOpenArchive(base.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &archive) == c.replayed);
    EXPECT_FALSE(Corvanta::File::IsFile(backup.c_str()));
    if (archive != 0) SFileCloseArchive(archive);
    if (c.replayed) {
      EXPECT_EQ(Corvanta::File::testing::ReadFileText(base), original);
    }
  }
}

// Changes thrown away with the archive leave it as it was, readable at once:
// nothing waits for a later writable open to undo them.
TEST_F(ArchiveWriteTest, DiscardedChangesLeaveTheArchiveAsItWas) {
  const Files before = {{"keep.txt", Content(6000, 71, true)}, {"drop.txt", "drop"}};
  const std::string path = Create("discard.uvk", before, 0x200);
  const std::string original = Corvanta::File::testing::ReadFileText(path);
  ArchiveHandle archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  EXPECT_EQ(SFileRemoveFile(archive, "drop.txt", 0), 1);
  ASSERT_TRUE(AddFile(archive, "new.bin", Content(20000, 72, false), 0x200));
  // A file still open keeps the archive until it is closed too.
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(archive, "keep.txt", 0, &file));
  SFileCloseArchiveDiscard(archive);
  Forget(archive);
  EXPECT_TRUE(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()));
  SFileCloseFile(file);
  EXPECT_FALSE(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()));
  EXPECT_TRUE(Corvanta::File::testing::ReadFileText(path) == original);
  ExpectFiles(Open(path), before);
}

// A backup with a correct digest whose records do not describe the archive
// file is deleted unused: nothing is written to the file.
TEST_F(ArchiveWriteTest, ABackupWhoseRecordsLieOutsideTheFileIsNeverReplayed) {
  const std::string base = Create("base.uvk", {{"one.txt", Content(6000, 1, true)}}, 0x200);
  const std::string original = Corvanta::File::testing::ReadFileText(base);
  const std::string backup = WriteCacheBackupName(base.c_str());
  using Value = uint64_t (*)(uint64_t fileSize, uint64_t old);
  struct Case {
    const char* name;
    uint32_t field;  // offset of the record in the backup
    int width;       // 4 or 8
    Value value;
    bool replayed = false;
  };
  const Case cases[] = {
      // The digest made here is the one the library makes.
      {"records as written", 0, 8, [](uint64_t, uint64_t old) { return old; }, true},
      {"tail behind the file's end", 12, 8, [](uint64_t size, uint64_t) { return size + 1; }},
      {"tail far behind the file's end", 12, 8, [](uint64_t size, uint64_t) { return size + (uint64_t{1} << 40); }},
      {"header behind the file's end", 0, 8, [](uint64_t size, uint64_t) { return size + 1; }},
      {"header running past the file's end", 0, 8, [](uint64_t size, uint64_t) { return size - 20; }},
      {"tail inside the header", 12, 8, [](uint64_t, uint64_t) { return uint64_t{10}; }},
      {"header length of no format", 8, 4, [](uint64_t, uint64_t old) { return old + 1; }},
      {"header length of another format", 8, 4, [](uint64_t, uint64_t old) { return old - 12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaveUnfinished(base, original);
    std::string saved = Corvanta::File::testing::ReadFileText(backup);
    ASSERT_GT(saved.size(), 40u);
    const std::string broken = Corvanta::File::testing::ReadFileText(base);
    auto get = [&](uint32_t at, int width) {
      uint64_t value = 0;
      for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(saved[at + i]);
      return value;
    };
    auto put = [&](uint32_t at, int width, uint64_t value) {
      for (int i = 0; i < width; ++i) saved[at + i] = static_cast<char>(value >> (8 * i));
    };
    const uint64_t headerLength = get(8, 4);
    put(c.field, c.width, c.value(broken.size(), get(c.field, c.width)));
    // The tail takes what the header gave up, so the file's size still fits the records.
    put(20, 4, get(20, 4) + headerLength - get(8, 4));
    const size_t hashed = saved.size() - 16;
    const auto digest = Corvanta::Hash::MD5(saved.data(), hashed);
    saved.replace(hashed, 16, reinterpret_cast<const char*>(digest.data()), 16);
    folder_.Write("base.uvk.writeCacheBackup", saved);
    ArchiveHandle archive = 0;
    EXPECT_EQ(SFileOpenArchive(base.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &archive), c.replayed);
    if (archive != 0) SFileCloseArchive(archive);
    EXPECT_FALSE(Corvanta::File::IsFile(backup.c_str()));
    EXPECT_TRUE(Corvanta::File::testing::ReadFileText(base) == (c.replayed ? original : broken));
  }
}

// A small file system of its own (a tmpfs in a private mount namespace) for
// a child process, which it can fill to the last byte and empty again.
class SmallDisk {
 public:
  explicit SmallDisk(std::string folder) : folder_(std::move(folder)) {}
  // In the child only; false when mounting is refused here.
  bool Mount() const {
    std::filesystem::create_directories(folder_);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
           mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  void Fill() const {
    std::FILE* filler = std::fopen(Filler().c_str(), "wb");
    if (filler == nullptr) return;
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  void Free() const { std::remove(Filler().c_str()); }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  std::string Filler() const { return Path("filler"); }
  std::string folder_;
};

// A file whose bytes cannot all be written, on a real full disk, is not in
// the archive; a file it was to replace stays; the caller hears of it from
// the write or the file's close, and from the archive's close, which then
// leaves the archive as it was. A piece written again once there is room
// makes the file whole.
TEST_F(ArchiveWriteTest, AFileThatCannotBeWrittenLeavesTheArchiveAsItWas) {
  const std::string old = Content(5000, 91, true);
  const Files before = {{"keep.txt", Content(3000, 92, true)}, {"f.bin", old}};
  struct Case {
    const char* name;
    uint32_t flags;
    int32_t chunk;
    uint32_t piece;    // the file is announced as three pieces of this size
    bool replace;      // else the file is new
    bool fullAtClose;  // else the second piece meets the full disk, and the file is closed then
    bool retry;        // the failed piece is written again once there is room, and the third after it
    const char* seen;  // what the child was told, and found before closing the archive
  } cases[] = {
      {"second piece of a new plain file", 0, 0, 7000, false, false, false,
       "write 0, file 0, found <missing>, archive 0"},
      {"second piece of a replacing plain file", 0, 0, 7000, true, false, false,
       "write 0, file 0, found old, archive 0"},
      {"second piece of a replacing compressed file", 0x200, 0, 7000, true, false, false,
       "write 0, file 0, found old, archive 0"},
      {"chunk digests of a replacing plain file", 0, 1024, 1 << 19, true, true, false,
       "write 1, third 1, file 0, found old, archive 0"},
      {"chunk digests of a new compressed file", 0x200, 1024, 1 << 19, false, true, false,
       "write 1, third 1, file 0, found <missing>, archive 0"},
      {"a piece written again", 0, 0, 7000, true, false, true,
       "write 0, again 1, third 1, file 1, found new, archive 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchiveCreateParameters chunked = WithChunks(c.chunk);
    const std::string source = Create("full.uvk", before, 0x200, c.chunk > 0 ? &chunked : nullptr);
    const std::string content = Content(3 * c.piece, 93, false);
    const std::string name = c.replace ? "f.bin" : "new.bin";
    const SmallDisk disk(folder_ / "disk");
    std::remove((folder_ / "seen").c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!disk.Mount()) _exit(77);
      const std::string path = disk.Path("full.uvk");
      std::filesystem::copy_file(source, path);
      ArchiveHandle archive = 0;
      ArchiveFileHandle* file = nullptr;
      uint32_t written = 0;
      const uint32_t flags = c.flags | (c.replace ? uint32_t{kCreateReplace} : 0u);
      if (!SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &archive) ||
          !SFileCreateFile(archive, name.c_str(), 3 * c.piece, flags, &file) ||
          !SFileWriteFile(file, content.data(), c.piece, &written))
        _exit(1);
      if (!c.fullAtClose) disk.Fill();
      std::string seen = "write " + std::to_string(SFileWriteFile(file, content.data() + c.piece, c.piece, &written));
      disk.Free();
      if (c.retry)
        seen += ", again " + std::to_string(SFileWriteFile(file, content.data() + c.piece, c.piece, &written));
      if (c.retry || c.fullAtClose)
        seen += ", third " + std::to_string(SFileWriteFile(file, content.data() + 2 * c.piece, c.piece, &written));
      if (c.fullAtClose) disk.Fill();
      seen += ", file " + std::to_string(SFileCloseFile(file));
      disk.Free();
      const std::string found = Load(archive, name);
      seen += std::string(", found ") + (found == old ? "old" : found == content ? "new" : found);
      seen += ", archive " + std::to_string(SFileCloseArchive(archive));
      if (Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str())) seen += ", backup left";
      std::filesystem::copy_file(path, source, std::filesystem::copy_options::overwrite_existing);
      folder_.Write("seen", seen);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a small tmpfs was refused here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Corvanta::File::testing::ReadFileText(folder_ / "seen"), c.seen);
    Files after = before;
    if (c.retry) after[name] = content;
    const ArchiveHandle reopened = Open(source);
    ExpectFiles(reopened, after);
    EXPECT_TRUE(SFileVerifyArchive(reopened));
    SFileCloseArchive(reopened);
    Forget(reopened);
    if (c.chunk > 0) ExpectChunkDigests(source, c.chunk);
  }
}

// The kill-point harness: a child changes the archive and ends itself with
// SIGKILL at its n-th write step; reopening must give the old or the new
// archive, whole.
int g_killAt = 0;
int g_steps = 0;
void KillAtStep(const char*) {
  if (++g_steps == g_killAt) ::kill(::getpid(), SIGKILL);
}

TEST_F(ArchiveWriteTest, KillAtEveryWriteStepLeavesTheOldOrTheNewArchive) {
  const Files before = {
      {"keep.txt", Content(9000, 1, true)}, {"drop.txt", Content(5000, 2, true)}, {"change.txt", "old content"}};
  Files after = before;
  after.erase("drop.txt");
  after["change.txt"] = Content(7000, 3, true);
  after["new.bin"] = Content(12000, 4, false);
  // Remove, replace, add.
  const Change change = [&](ArchiveHandle archive) {
    return SFileRemoveFile(archive, "drop.txt", 0) == 1 &&
           AddFile(archive, "change.txt", after["change.txt"], 0x200 | kCreateReplace) &&
           AddFile(archive, "new.bin", after["new.bin"], 0);
  };
  for (const KillCase& c : kKillCases) {
    SCOPED_TRACE(c.name);
    const ArchiveCreateParameters chunked = WithChunks(c.chunk);
    const ArchiveCreateParameters* parameters = c.chunk > 0 ? &chunked : nullptr;
    KillAtEveryStep(Create("kill.uvk", before, 0x200, parameters), before, after, "new.bin", change, c.chunk);
  }
}

// Copies from another archive: the stored bytes as they are (fast), the
// content re-read and re-written (slow), and the rest of a file from an
// offset; the source archive is never touched.
TEST_F(ArchiveWriteTest, KillDuringCopiesLeavesTheOldOrTheNewArchive) {
  const Files sources = {{"packed.bin", Content(20000, 5, true)}, {"plain.bin", Content(6000, 6, false)}};
  const Files before = {{"keep.txt", Content(4000, 7, true)}, {"drop.txt", Content(3000, 8, true)}};
  Files after = before;
  after.erase("drop.txt");
  after["fast.bin"] = sources.at("packed.bin");
  after["slow.bin"] = sources.at("plain.bin");
  after["tail.bin"] = sources.at("packed.bin").substr(1000);
  for (const KillCase& c : kKillCases) {
    SCOPED_TRACE(c.name);
    const ArchiveCreateParameters chunked = WithChunks(c.chunk);
    const ArchiveCreateParameters* parameters = c.chunk > 0 ? &chunked : nullptr;
    const std::string source = Create("source.uvk", sources, 0x200, parameters);
    const std::string sourceBytes = Corvanta::File::testing::ReadFileText(source);
    const Change change = [&](ArchiveHandle archive) {
      ArchiveHandle from = 0;
      ArchiveFileHandle* packed = nullptr;
      ArchiveFileHandle* plain = nullptr;
      bool ok = SFileOpenArchive(source.c_str(), 1, 0, &from) && SFileOpenFile(from, "packed.bin", 0, &packed) &&
                SFileOpenFile(from, "plain.bin", 0, &plain) && SFileRemoveFile(archive, "drop.txt", 0) == 1 &&
                System_Ulvik::CopyFileFast(packed, archive, "fast.bin", 0) &&
                SFileCopyFileSlow(plain, archive, "slow.bin", 0x200, 0) &&
                SFileCopyFile(packed, archive, "tail.bin", 0x200, 1000);
      SFileCloseFile(packed);
      SFileCloseFile(plain);
      return SFileCloseArchive(from) && ok;
    };
    KillAtEveryStep(Create("kill.uvk", before, 0x200, parameters), before, after, "fast.bin", change, c.chunk);
    EXPECT_TRUE(Corvanta::File::testing::ReadFileText(source) == sourceBytes);
  }
}

// The archive at `path` holds `before`; a child changes it into `after`
// and is killed at each of its write steps in turn.
void ArchiveWriteTest::KillAtEveryStep(const std::string& path, const Files& before, const Files& after,
                                       const std::string& marker, const Change& change, int32_t chunk) {
  const std::string original = Corvanta::File::testing::ReadFileText(path);
  auto changeAndClose = [&] {
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &archive)) return false;
    const bool ok = change(archive);
    return SFileCloseArchive(archive) && ok;
  };
  int total = -1;
  for (int killAt = 0;; ++killAt) {
    folder_.Write("kill.uvk", original);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_killAt = killAt;
      g_steps = 0;
      System_Ulvik::SetWriteStepHook(KillAtStep);
      const bool ok = changeAndClose();
      if (killAt == 0) folder_.Write("steps", std::to_string(g_steps));
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (killAt == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      total = std::atoi(Corvanta::File::testing::ReadFileText(folder_ / "steps").c_str());
      ASSERT_GT(total, 10);
    } else if (killAt > total) {
      break;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << killAt;
    }
    // The old or the new archive, whole; nothing of the other state shows through.
    auto oldOrNew = [&](ArchiveHandle archive) {
      const bool isNew = Load(archive, marker) != "<missing>";
      const Files& expected = isNew ? after : before;
      for (const auto& [name, content] : expected)
        EXPECT_TRUE(Load(archive, name) == content) << name << ", step " << killAt;
      for (const auto& [name, content] : isNew ? before : after)
        if (!expected.contains(name)) {
          EXPECT_EQ(Load(archive, name), "<missing>") << name << ", step " << killAt;
        }
      EXPECT_TRUE(SFileVerifyArchive(archive)) << "step " << killAt;
      SFileCloseArchive(archive);
      return isNew;
    };
    // A reader finds it as the kill left it, and changes nothing.
    const std::string left = Corvanta::File::testing::ReadFileText(path);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &archive)) << "step " << killAt;
    const bool readNew = oldOrNew(archive);
    EXPECT_TRUE(Corvanta::File::testing::ReadFileText(path) == left) << "step " << killAt;
    // The next writable open puts back what the kill left unfinished.
    archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &archive)) << "step " << killAt;
    SFileCloseArchiveDiscard(archive);
    EXPECT_FALSE(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()));
    archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &archive)) << "step " << killAt;
    const bool isNew = oldOrNew(archive);
    EXPECT_EQ(readNew, isNew) << "step " << killAt;
    if (chunk > 0) ExpectChunkDigests(path, chunk);
    if (killAt == 0) {
      EXPECT_TRUE(isNew);
    }
  }
}

TEST_F(ArchiveWriteTest, FilesWrittenTogetherOnOneThreadNeverShareAPlace) {
  const std::string path = folder_ / "together.uvk";
  const std::string first = Content(4096 * 3, 11, true);
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr));
  ArchiveFileHandle* a = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "a.bin", static_cast<uint32_t>(first.size()), 0x200, &a));
  uint32_t written = 0;
  // The first whole sector places a.bin at the end of the data and holds it there.
  ASSERT_TRUE(SFileWriteFile(a, first.data(), 6000, &written));
  // Nothing else can be placed at that end until a.bin is complete.
  ArchiveFileHandle* b = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "b.bin", 5000, 0x200, &b));
  const std::string second = Content(5000, 12, true);
  EXPECT_FALSE(SFileWriteFile(b, second.data(), 5000, &written));
  ArchiveFileHandle* c = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "c.bin", 5, 0, &c));
  EXPECT_FALSE(SFileWriteFile(c, "ccccc", 5, &written));
  ASSERT_TRUE(SFileWriteFile(a, first.data() + 6000, static_cast<uint32_t>(first.size() - 6000), &written));
  SFileCloseFile(a);
  SFileCloseFile(b);
  SFileCloseFile(c);
  // Once a.bin is complete the end is free again.
  EXPECT_TRUE(AddFile(archive, "d.bin", second, 0x200));
  SFileCloseArchive(archive);
  const ArchiveHandle reopened = Open(path);
  EXPECT_EQ(Load(reopened, "a.bin"), first);
  EXPECT_EQ(Load(reopened, "d.bin"), second);
  EXPECT_NE(Load(reopened, "b.bin"), second);
  EXPECT_TRUE(SFileVerifyArchive(reopened));
}

// While one thread holds the end of the data with a compressed file half
// written, another creates, writes and removes files: the second waits for
// the first where it needs the end, and neither waits for the other for
// ever. A watchdog ends the test binary if they do (threads that wait for
// each other cannot be stopped).
TEST_F(ArchiveWriteTest, FilesChangedWhileAnotherThreadHoldsTheEndOfTheDataWaitForIt) {
  const std::string first = Content(4096 * 3, 51, true);
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::fputs("the two writers waited for each other\n", stderr);
      std::_Exit(1);
    }
  });
  struct Stop {
    std::atomic<bool>& finished;
    std::thread& watchdog;
    ~Stop() {
      finished = true;
      watchdog.join();
    }
  } stop{finished, watchdog};
  // Without and with CRC-32 and MD5 recorded (their layer takes the archive mutex too).
  for (const uint32_t checksums : {0u, 5u}) {
    SCOPED_TRACE(checksums);
    const std::string path = folder_ / ("threads" + std::to_string(checksums) + ".uvk");
    ArchiveHandle archive = 0;
    ArchiveFileHandle* a = nullptr;
    uint32_t written = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr));
    ASSERT_TRUE(SFileSetChecksumFlags(archive, checksums));
    ASSERT_TRUE(AddFile(archive, "old.bin", "old", 0));
    ASSERT_TRUE(SFileCreateFile(archive, "a.bin", static_cast<uint32_t>(first.size()), 0x200, &a));
    ASSERT_TRUE(SFileWriteFile(a, first.data(), 6000, &written));
    std::atomic<bool> changed{false};
    std::atomic<bool> otherEnded{false};
    std::atomic<pid_t> otherId{0};
    std::thread other([&] {
      otherId = Corvanta::Threads::testing::CurrentThreadId();
      ArchiveFileHandle* b = nullptr;
      uint32_t done = 0;
      changed = SFileCreateFile(archive, "b.bin", 5, 0, &b) && SFileRemoveFile(archive, "old.bin", 0) == 1 &&
                SFileWriteFile(b, "bbbbb", 5, &done);
      if (b != nullptr) SFileCloseFile(b);
      otherEnded = true;
    });
    // Until the other waits for the end of the data (or got by without it).
    while (otherId == 0) std::this_thread::yield();
    while (!otherEnded && !Corvanta::Threads::testing::WaitUntilBlocked(otherId, std::chrono::milliseconds(1))) {
    }
    // The holder makes another file meanwhile (it cannot place it while it holds the end).
    ArchiveFileHandle* c = nullptr;
    EXPECT_TRUE(SFileCreateFile(archive, "c.bin", 0, 0, &c));
    if (c != nullptr) SFileCloseFile(c);
    EXPECT_TRUE(SFileWriteFile(a, first.data() + 6000, static_cast<uint32_t>(first.size() - 6000), &written));
    SFileCloseFile(a);
    other.join();
    EXPECT_TRUE(changed);
    ASSERT_TRUE(SFileCloseArchive(archive));
    ExpectFiles(Open(path), {{"a.bin", first}, {"b.bin", "bbbbb"}, {"c.bin", ""}});
  }
}

TEST_F(ArchiveWriteTest, OnlyFilesWrittenInThisChangeCanBeWrittenInPlace) {
  for (const int32_t chunk : {0, 1024}) {
    SCOPED_TRACE(chunk);
    const std::string old = Content(3000, 21, true);
    const ArchiveCreateParameters parameters = WithChunks(chunk);
    const std::string path = Create("inplace" + std::to_string(chunk) + ".uvk", {{"old.bin", old}}, 0, &parameters);
    ArchiveHandle archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
    ASSERT_TRUE(AddFile(archive, "new.bin", std::string(3000, 'n'), 0));
    // The backup could not undo bytes written over the old archive's data.
    for (uint32_t flags : {kLookupDiskWritable, kLookupForChange}) {
      ArchiveFileHandle* file = nullptr;
      EXPECT_FALSE(SFileOpenFile(archive, "old.bin", flags, &file)) << flags;
    }
    const std::string again = Content(3000, 22, true);
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "new.bin", kLookupForChange, &file));
    uint32_t written = 0;
    EXPECT_TRUE(SFileWriteFile(file, again.data(), static_cast<uint32_t>(again.size()), &written));
    SFileCloseFile(file);
    SFileCloseArchive(archive);
    Forget(archive);
    const ArchiveHandle reopened = Open(path);
    EXPECT_EQ(Load(reopened, "old.bin"), old);
    EXPECT_EQ(Load(reopened, "new.bin"), again);
    SFileCloseArchive(reopened);
    Forget(reopened);
    if (chunk > 0) ExpectChunkDigests(path, chunk);
  }
}

// A compressed file rewritten over its own place must fit there: data that
// ends exactly at the old stored size fits, a checksum table that would end
// exactly there does not, and a failed rewrite leaves the old content.
TEST_F(ArchiveWriteTest, ACompressedRewriteInPlaceMustFitTheOldPlace) {
  const std::string packed = Content(4096 * 3, 41, true);  // zlib sectors: no checksums
  const std::string noise = Content(4096 * 3, 42, false);  // stored sectors: checksums
  const std::string path = folder_ / "rewrite.uvk";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr));
  ASSERT_TRUE(AddFile(archive, "packed.bin", packed, 0x200));
  ASSERT_TRUE(AddFile(archive, "noise.bin", noise, 0x200));
  auto rewrite = [&](const char* name, const std::string& content) {
    ArchiveFileHandle* file = nullptr;
    EXPECT_TRUE(SFileOpenFile(archive, name, kLookupForChange, &file));
    if (file == nullptr) return false;
    uint32_t written = 0;
    const bool ok = SFileWriteFile(file, content.data(), static_cast<uint32_t>(content.size()), &written);
    SFileCloseFile(file);
    return ok;
  };
  EXPECT_TRUE(rewrite("packed.bin", packed));
  EXPECT_FALSE(rewrite("packed.bin", noise));                        // compresses worse: does not fit
  EXPECT_FALSE(rewrite("noise.bin", noise));                         // the checksum table would end at the old end
  EXPECT_FALSE(rewrite("noise.bin", Content(4096 * 3, 43, false)));  // as large, other sectors
  ASSERT_TRUE(SFileCloseArchive(archive));
  ExpectFiles(Open(path), {{"noise.bin", noise}, {"packed.bin", packed}});
}

// Opening a file for change makes its archive writable first; a read-only
// archive stays untouched.
TEST_F(ArchiveWriteTest, OpeningAFileForChangePreparesItsArchive) {
  const std::string old = Content(3000, 23, true);
  for (const uint32_t archiveFlags : {uint32_t{ARCHIVE_OPEN_WRITE_BACKUP}, 0u}) {
    const std::string path = Create("change" + std::to_string(archiveFlags) + ".uvk", {{"old.bin", old}}, 0);
    const bool writable = archiveFlags != 0;
    ArchiveHandle archive = Open(path, 1, archiveFlags);
    ArchiveFileHandle* file = nullptr;
    // Old data is never written over, but the archive is ready for changes.
    EXPECT_FALSE(SFileOpenFile(archive, "old.bin", kLookupForChange, &file));
    EXPECT_EQ(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()), writable);
    EXPECT_EQ(AddFile(archive, "new.bin", "fresh", 0), writable);
    SFileCloseArchive(archive);
    Forget(archive);
    EXPECT_FALSE(Corvanta::File::IsFile(WriteCacheBackupName(path.c_str()).c_str()));
    const ArchiveHandle reopened = Open(path);
    EXPECT_EQ(Load(reopened, "old.bin"), old);
    EXPECT_EQ(Load(reopened, "new.bin"), writable ? "fresh" : "<missing>");
    EXPECT_TRUE(SFileVerifyArchive(reopened));
  }
}

}  // namespace

namespace {

// Files whose sizes fall on, before and after chunk and sector boundaries.
Files ChunkCaseFiles() {
  return {
      {"empty.txt", ""},
      {"small.txt", "0123456789"},
      {"chunk.bin", Content(512, 31, false)},
      {"dir\\three-and-a-half.bin", Content(4096 * 3 + 2048, 32, true)},
      {"noise.bin", Content(10000, 33, false)},
      {"long\\text.txt", Content(50000, 34, true)},
  };
}

TEST_F(ArchiveWriteTest, ArchivesWithChunkDigestsReadBackAndEveryDigestHolds) {
  const Files files = ChunkCaseFiles();
  struct Case {
    const char* name;
    int32_t chunk;
    uint32_t fileFlags;
    uint8_t compressTables;
    uint32_t openFlags;
  };
  const Case cases[] = {
      {"512, compressed", 512, 0x200, 0, 0},
      {"4096, stored plain", 4096, 0, 0, 0},
      {"1000, compressed, tables compressed", 1000, 0x200, 1, 0},
      {"65536, plain, read through HET and BET", 65536, 0, 1, 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchiveCreateParameters parameters = WithChunks(c.chunk, c.compressTables);
    const std::string path = Create(std::string(c.name) + ".uvk", files, c.fileFlags, &parameters);
    const ArchiveHandle archive = Open(path, 1, c.openFlags);
    ASSERT_NE(archive, 0u);
    EXPECT_EQ(SFileGetFormatVersion(archive), 3);
    EXPECT_EQ(SFileGetRawChunkSize(archive), c.chunk);
    ExpectFiles(archive, files);
    // A patch file's raw header would lie outside its digests.
    ArchiveHandle writable = Open(path, 2, ARCHIVE_OPEN_WRITE_BACKUP);
    ArchiveFileHandle* patch = nullptr;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileCreateFile(writable, "patch.bin", 100, kCreatePatchFile, &patch));
    EXPECT_EQ(SFileGetLastError(), uint32_t{SFILE_ERROR_INVALID_PARAMETER});
    SFileCloseArchive(writable);
    Forget(writable);
    EXPECT_TRUE(SFileVerifyArchive(archive));
    SFileCloseArchive(archive);
    Forget(archive);
    ExpectChunkDigests(path, c.chunk);
  }
  // A size below 1 asks for no digests.
  const ArchiveCreateParameters none = WithChunks(-1);
  const std::string path = Create("none.uvk", files, 0x200, &none);
  const ArchiveHandle archive = Open(path);
  EXPECT_EQ(SFileGetFormatVersion(archive), 1);
  EXPECT_EQ(SFileGetRawChunkSize(archive), 0);
  ExpectFiles(archive, files);
}

// Removing, replacing, adding and copying (fast and slow, from archives with
// and without digests) keep every digest; space freed by an earlier change
// is taken again, digests counted.
TEST_F(ArchiveWriteTest, ChangesToAnArchiveWithChunkDigestsKeepEveryDigest) {
  const ArchiveCreateParameters chunked = WithChunks(1024);
  Files files = ChunkCaseFiles();
  const std::string path = Create("changed.uvk", files, 0x200, &chunked);
  const Files sources = {{"c.bin", Content(30000, 41, true)}, {"d.bin", Content(5000, 42, false)}};
  const std::string plainSource = Create("plain-source.uvk", sources, 0x200);
  const std::string chunkSource = Create("chunk-source.uvk", sources, 0x200, &chunked);

  ArchiveHandle archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  ASSERT_NE(archive, 0u);
  EXPECT_EQ(SFileRemoveFile(archive, "noise.bin", 0), 1);
  files.erase("noise.bin");
  files["small.txt"] = Content(7000, 43, true);
  EXPECT_TRUE(AddFile(archive, "small.txt", files["small.txt"], 0x200 | kCreateReplace));
  files["added.bin"] = Content(20000, 44, false);
  EXPECT_TRUE(AddFile(archive, "added.bin", files["added.bin"], 0, 3000));
  EXPECT_TRUE(SFileCreateDeleteMarker(archive, "hidden.txt"));
  for (const std::string& source : {plainSource, chunkSource}) {
    const ArchiveHandle from = Open(source);
    const std::string tag = source == plainSource ? "plain\\" : "chunk\\";
    for (const auto& [name, content] : sources) {
      ArchiveFileHandle* file = nullptr;
      ASSERT_TRUE(SFileOpenFile(from, name.c_str(), 0, &file));
      EXPECT_TRUE(SFileCopyFile(file, archive, (tag + "fast\\" + name).c_str(), 0, 0));
      EXPECT_TRUE(SFileCopyFileSlow(file, archive, (tag + "slow\\" + name).c_str(), 0x200, 0));
      SFileCloseFile(file);
      files[tag + "fast\\" + name] = files[tag + "slow\\" + name] = content;
    }
  }
  EXPECT_TRUE(SFileCloseArchive(archive));
  Forget(archive);
  ExpectChunkDigests(path, 1024);

  // The removed file's place (10000 bytes and 10 digests) was free before
  // this change: an exact fit and a smaller file are put there.
  archive = Open(path, 1, ARCHIVE_OPEN_WRITE_BACKUP);
  const uint64_t sizeBefore = std::filesystem::file_size(path);
  files["refill.bin"] = Content(6000, 45, false);
  EXPECT_TRUE(AddFile(archive, "refill.bin", files["refill.bin"], 0));
  files["rest.bin"] = Content(3000, 46, false);
  EXPECT_TRUE(AddFile(archive, "rest.bin", files["rest.bin"], 0));
  EXPECT_TRUE(SFileCloseArchive(archive));
  Forget(archive);
  EXPECT_LE(std::filesystem::file_size(path), sizeBefore + 2000);
  const ArchiveHandle reopened = Open(path);
  ExpectFiles(reopened, files, {"hidden.txt"});
  EXPECT_TRUE(SFileVerifyArchive(reopened));
  SFileCloseArchive(reopened);
  Forget(reopened);
  ExpectChunkDigests(path, 1024);
}

// A byte changed after writing, in the data or in a digest, makes reading
// that file fail; the other files still read.
TEST_F(ArchiveWriteTest, ADamagedChunkIsFoundAfterWriting) {
  const Files files = {{"plain.bin", Content(5000, 51, false)}, {"packed.txt", Content(9000, 52, true)}};
  struct Case {
    const char* name;
    const char* file;
    uint32_t flags;
    bool inDigest;
    uint64_t at;  // into the stored bytes, or into the digests
  };
  const Case cases[] = {
      {"first chunk of a plain file", "plain.bin", 0, false, 3},
      {"last, short chunk of a plain file", "plain.bin", 0, false, 4999},
      {"digest of a plain file", "plain.bin", 0, true, 17},
      {"sector table of a compressed file", "packed.txt", 0x200, false, 1},
      {"digest of a compressed file", "packed.txt", 0x200, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchiveCreateParameters parameters = WithChunks(1024);
    const std::string path = Create("damaged.uvk", files, c.flags, &parameters);
    uint64_t where = 0;
    {
      const ArchiveHandle handle = Open(path);
      Archive* archive = GetArchivePtr(handle, true);
      ASSERT_TRUE(InitializeTables(archive));
      const int32_t index = FindHashEntry(archive, c.file, false);
      ASSERT_GE(index, 0);
      const BlockEntry e = GetBlockEntry(archive, archive->hashes[index].blockIndex);
      where = archive->headerOffset + e.position + (c.inDigest ? e.storedSize : 0) + c.at;
      ReleaseArchive(archive);
      SFileCloseArchive(handle);
      Forget(handle);
    }
    std::string bytes = Corvanta::File::testing::ReadFileText(path);
    ASSERT_LT(where, bytes.size());
    bytes[where] ^= 0x20;
    folder_.Write("damaged.uvk", bytes);
    const ArchiveHandle archive = Open(path);
    for (const auto& [name, content] : files) {
      bool found = false;
      const std::string got = Load(archive, name, &found);
      if (name == c.file) {
        EXPECT_FALSE(found) << name;  // refused, never handed out changed
      } else {
        EXPECT_EQ(got, content) << name;
      }
    }
    // Nor does a copy (fast: stored bytes as they are) give the damage fresh digests.
    const std::string copyPath = folder_ / "copy.uvk";
    ArchiveHandle target = 0;
    const ArchiveCreateParameters chunked = WithChunks(1024);
    ASSERT_TRUE(SFileCreateArchiveFile(copyPath.c_str(), 1, 0, &target, &chunked));
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, c.file, 0, &file));
    EXPECT_FALSE(SFileCopyFile(file, target, "copy", 0, 0));
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(target));
    const ArchiveHandle copied = Open(copyPath);
    EXPECT_EQ(Load(copied, "copy"), "<missing>");
    SFileCloseArchive(copied);
    Forget(copied);
    SFileCloseArchive(archive);
    Forget(archive);
  }
}

// With chunk digests the area holds the user data and then one digest per
// chunk of it; read back, the data is checked against them.
TEST_F(ArchiveWriteTest, UserDataOfAnArchiveWithChunkDigestsCarriesItsDigests) {
  struct Case {
    uint32_t size;
    int32_t chunk;
    uint64_t headerOffset;
    uint32_t sizeField;
  };
  const Case cases[] = {{1000, 512, 1536, 1032}, {3000, 1024, 3072, 3048}, {100, 4096, 512, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, chunk " + std::to_string(c.chunk));
    const std::string path = folder_ / "user.uvk";
    const std::string userData = Content(c.size, c.size, false);
    const ArchiveCreateParameters parameters = WithChunks(c.chunk);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, c.size, &archive, &parameters));
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileCreateArchiveUserData(archive, c.size, &file));
    uint32_t written = 0;
    EXPECT_TRUE(SFileWriteFile(file, userData.data(), c.size, &written));
    SFileCloseFile(file);
    EXPECT_TRUE(AddFile(archive, "inside.txt", Content(9000, 3, true), 0x200));
    EXPECT_TRUE(SFileCloseArchive(archive));

    std::string bytes = Corvanta::File::testing::ReadFileText(path);
    ASSERT_GT(bytes.size(), c.headerOffset);
    EXPECT_EQ(bytes.compare(0, 4, "UVK\x1B"), 0);
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8, c.sizeField);
    EXPECT_EQ(static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8, c.headerOffset);
    EXPECT_EQ(bytes.compare(12, c.size, userData), 0);
    const uint32_t digests = (c.sizeField - c.size) / 16;
    for (uint32_t i = 0; i < digests && uint64_t{i} * c.chunk < c.size; ++i) {
      const auto digest = Corvanta::Hash::MD5(userData.data() + uint64_t{i} * c.chunk,
                                              std::min<uint64_t>(c.chunk, c.size - uint64_t{i} * c.chunk));
      EXPECT_EQ(bytes.compare(12 + c.size + 16 * i, 16, reinterpret_cast<const char*>(digest.data()), 16), 0)
          << "digest " << i;
    }
    ExpectChunkDigests(path, c.chunk);

    for (const bool damaged : {false, true}) {
      if (damaged) {
        bytes[12 + c.size / 2] ^= 1;
        folder_.Write("user.uvk", bytes);
      }
      const ArchiveHandle reopened = Open(path);
      EXPECT_EQ(Load(reopened, "inside.txt"), Content(9000, 3, true));
      ASSERT_TRUE(SFileOpenArchiveUserData(reopened, &file));
      std::string back(c.sizeField + 10, '\0');
      uint32_t read = 0;
      const bool ok = SFileReadFile(file, back.data(), c.sizeField + 10, &read);
      back.resize(read);
      SFileCloseFile(file);
      // Without room for digests nothing checks the data.
      if (damaged && digests > 0) {
        EXPECT_FALSE(ok);
      } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(back.size(), c.size);
        if (!damaged) {
          EXPECT_TRUE(back == userData);
        }
      }
      SFileCloseArchive(reopened);
      Forget(reopened);
    }
  }
  // Chunks below 512 bytes cannot protect a user-data area.
  const ArchiveCreateParameters small = WithChunks(300);
  ArchiveHandle archive = 0;
  const std::string path = folder_ / "refused.uvk";
  EXPECT_FALSE(SFileCreateArchiveFile(path.c_str(), 1, 100, &archive, &small));
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETERS);
  EXPECT_FALSE(Corvanta::File::IsFile(path.c_str()));
}

}  // namespace
