/*
 * Checks repair of damaged archive data by building archives, spoiling bytes at known places and
 * reading them back through the file calls or the error handlers. The repair callbacks are plain
 * functions, so they reach the running test through a global pointer that the fixture sets before
 * registering them. The results of a read are compared with the collected events, the error chain
 * or the text of the repair log. The log folder and streaming belong to the whole process, so a
 * test that changes them has to put them back, and log files are closed before the folder option
 * is changed. The last test goes the full way, from a content server over a spoiled local copy to
 * a healed one.
 */
#include "archive/repair/RepairOnDemand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/api/ArchiveCreate.h"
#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/io/UvkErrorHandler.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ApiFixture.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ErrorText.h"
#include "base/file/CurrentStack.h"
#include "base/file/File.h"
#include "base/log/perfile/PerFileLog.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/startup/StreamingStartup.h"
#include "peers/cdn/NginxServer.h"

namespace {

using archive_api_testing::ApiTest;
using archive_testing::BuilderFile;
using archive_testing::BuiltArchive;

// Goes with the sectorShift of 0 set in Damaged. Contents are sized in multiples of it, so the
// tests know which sector number a spoiled byte belongs to.
constexpr uint32_t kSector = 512;

std::string Content(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(size);
  return s;
}

// The damage tests depend on these checksums: they are what a flipped byte in a sector is noticed
// by.
BuilderFile SectoredWithChecksums(const std::string& name, const std::string& content) {
  BuilderFile f = archive_testing::Sectored(name, content);
  f.checksums = true;
  return f;
}

// A failed load comes back as a text instead of an error, so an EXPECT_EQ on the content fails
// with a readable message. The library's buffer is copied before it is given back.
std::string Load(ArchiveHandle archive, const char* name) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name, &buffer, &size, 0, 0)) return "<missing>";
  std::string text(static_cast<const char*>(buffer), size);
  SFileUnloadFile(buffer);
  return text;
}

struct Events {
  std::vector<std::string> lines;
};
// The callbacks use this without a null check, so it must be set for as long as they are
// registered.
Events* g_events = nullptr;

// Offset and length are left out of the line, so the expected lists don't depend on the archive's
// layout.
void OnCorrupted(const char* event, uint64_t, uint32_t) {
  g_events->lines.push_back(std::string("corrupted ") + event);
}
void OnFailed(const char* tag, uint64_t, uint32_t, const char* reason) {
  g_events->lines.push_back(std::string("failed ") + tag + " " + reason);
}
void OnRepaired(const char* tag, uint64_t, uint32_t) { g_events->lines.push_back(std::string("repaired ") + tag); }

class RepairTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Repair lines go to a folder of the test's own, not beside the program.
    Corvanta::Log::CloseAllFiles();
    // The option takes an integer, so the folder goes in as the address of its characters.
    // TearDown passes 0 for the same option.
    Corvanta::Log::SetOption(0, Corvanta::Log::OPTION_BASE_FOLDER, reinterpret_cast<uintptr_t>(logs_.path().c_str()));
    g_events = &events_;
    Corvanta::Ulvik::SFileSetRepairCallbacks(OnCorrupted, OnFailed, OnRepaired);
  }
  void TearDown() override {
    Corvanta::Log::CloseAllFiles();
    Corvanta::Log::SetOption(0, Corvanta::Log::OPTION_BASE_FOLDER, 0);
    // The callbacks are taken out before g_events is cleared; in the other order a late event
    // would go through a null pointer.
    Corvanta::Ulvik::SFileSetRepairCallbacks(nullptr, nullptr, nullptr);
    g_events = nullptr;
    ApiTest::TearDown();
  }

  // An archive of one sectored file with checksums, with bytes of chosen sectors flipped.
  std::string Damaged(const std::string& name, const std::string& content, const std::vector<uint32_t>& sectors,
                      bool checksumTable = false) {
    archive_testing::ArchiveLayout layout = archive_api_testing::WithListfile({SectoredWithChecksums(name, content)});
    layout.sectorShift = 0;
    BuiltArchive built = BuildArchive(layout);
    // Index 0 is the named file, the only one handed to the builder here, in both stored and
    // filePositions.
    const archive_testing::StoredFile& stored = built.stored[0];
    const uint64_t base = built.headerOffset + built.filePositions[0];
    // table[sector] counts from the start of the file's data, so for sector 1 this hits the second
    // byte of that sector. XOR with a value other than zero is sure to change the byte.
    for (uint32_t sector : sectors) built.bytes[base + stored.table[sector] + 1] ^= 0x5A;
    if (checksumTable) {
      // A checksum table longer than its entries cannot be read at all.
      const auto n = static_cast<uint32_t>(stored.table.size() - 2);
      // With n sectors the table has n + 2 entries: n sector starts, the end of the data where the
      // checksums begin, and the end of the checksums. For 4 sectors the entry at byte 20 is
      // overwritten, and the checksum table seems 16 + 1000 bytes long instead of 16.
      archive_testing::PutU32(&built.bytes, base + 4 * (n + 1), stored.table[n] + 4 * n + 1000);
    }
    return folder_.Write("damaged.uvk", built.bytes);
  }

  // Seeks to the start first, so one handle can be read through several times. A short read counts
  // as a failure just like a refused one.
  static bool ReadAll(ArchiveFileHandle* file, size_t size) {
    std::string out(size, '\0');
    uint32_t read = 0;
    SFileSetFilePosition(file, 0);
    return SFileReadFile(file, out.data(), static_cast<uint32_t>(size), &read) && read == size;
  }

  Corvanta::File::testing::ScratchFolder logs_;
  Events events_;
};

TEST_F(RepairTest, TheStandaloneHandlerCollectsDamagedSectorsInTheOrderMet) {
  // 3082 bytes make seven sectors, 0 to 6, the last holding 10 bytes. The damaged ones, 1 and 4,
  // have good sectors on both sides.
  const std::string content = Content(6 * kSector + 10);
  const std::string path = Damaged("f.txt", content, {1, 4});
  const ArchiveHandle archive = Open(path);
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(archive, "f.txt", kLookupStandaloneErrors, &file));
  // With the standalone flag the read goes on past bad sectors and reports success; the damage
  // shows only in the list.
  EXPECT_TRUE(ReadAll(file, content.size()));
  EXPECT_TRUE(ReadAll(file, content.size()));
  std::vector<uint32_t> blocks;
  ASSERT_TRUE(SFileGetBadBlocks(file, &blocks));
  // The second pass adds its finds to those of the first, so the list keeps duplicates and is not
  // sorted.
  EXPECT_EQ(blocks, (std::vector<uint32_t>{1, 4, 1, 4}));
  SFileCloseFile(file);

  // Without the flag the same damage fails the read, and no list is kept.
  ASSERT_TRUE(SFileOpenFile(archive, "f.txt", 0, &file));
  EXPECT_FALSE(ReadAll(file, content.size()));
  EXPECT_FALSE(SFileGetBadBlocks(file, &blocks));
  SFileCloseFile(file);
}

TEST_F(RepairTest, TheBaseHandlerReportsItselfDisabledForTheFile) {
  const std::string content = Content(4 * kSector);
  // No sector is spoiled here. Only the checksum table's end is wrong, so the read fails although
  // the content itself is intact.
  const std::string path = Damaged("dir\\c.txt", content, {}, true);
  const ArchiveHandle archive = Open(path);
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(archive, "dir\\c.txt", 0, &file));
  // Drops what opening the archive and file may have left behind, so the message looked for must
  // come from the read.
  archive_testing::ClearErrorChain();
  EXPECT_FALSE(ReadAll(file, content.size()));
  EXPECT_TRUE(
      archive_testing::ChainHolds("'HandleReadChecksumError' error handler disabled for '" + path + " # dir\\c.txt'."));
  SFileCloseFile(file);
}

TEST_F(RepairTest, ADamagedCacheFileIsReadAgainFromTheArchivesBehind) {
  struct Case {
    const char* name;
    bool reloaded;
  };
  // Both files are dropped from the cache, but only the first is then read from the archive below;
  // the .WAV name is refused.
  const Case cases[] = {{"music\\theme.ogg", true}, {"music\\theme.WAV", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = Content(3 * kSector);
    // The digit keeps the archives of the two cases in separate files.
    const std::string lower = WriteArchive(std::string("lower") + (c.reloaded ? "1" : "2") + ".uvk",
                                           archive_api_testing::WithListfile({{c.name, good}}));
    // The cache holds five bytes of other text, so a match with the good content can come only
    // from the lower archive.
    const std::string cache = WriteArchive(std::string("cache") + (c.reloaded ? "1" : "2") + ".uvk",
                                           archive_api_testing::WithListfile({{c.name, "stale"}}));
    const ArchiveHandle below = Open(lower, 1);
    const ArchiveHandle above = Open(cache, 2, 0x10000);
    ArchiveFileHandle* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(above, c.name, 0, &file));
    // Leaves only the events of the repair call for the exact comparison below.
    events_.lines.clear();
    std::string out(good.size(), '\0');
    EXPECT_EQ(Corvanta::Ulvik::RepairCacheFile(out.data(), file->stream, 0, static_cast<uint32_t>(good.size())),
              c.reloaded);
    if (c.reloaded) {
      EXPECT_EQ(out, good);
      EXPECT_EQ(events_.lines, (std::vector<std::string>{"repaired A-" + cache + ";F-" + c.name + ";"}));
    }
    SFileCloseFile(file);
    // The cache no longer holds the file either way.
    ArchiveFileHandle* again = nullptr;
    // The handle opened earlier doesn't count here: a new lookup in the cache must fail even when
    // the reload was refused.
    EXPECT_FALSE(SFileOpenFile(above, c.name, 0, &again));
    SFileCloseArchive(above);
    SFileCloseArchive(below);
    Forget(above);
    Forget(below);
  }
}

TEST_F(RepairTest, WithoutStreamingStorageNothingCanBeMarkedRemote) {
  const std::string content = Content(2 * kSector);
  const std::string path = Damaged("f.txt", content, {});
  const ArchiveHandle archive = Open(path);
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(archive, "f.txt", 0, &file));
  // The handler is called directly, since the archive is undamaged and a normal read would not
  // reach it.
  Corvanta::Ulvik::UvkRepairOnDemandErrorHandler handler;
  std::vector<uint8_t> table(16);
  EXPECT_FALSE(handler.HandleInitSectorTableError(file->stream, table.data(), 0, 16));
  uint8_t digest[16] = {};
  EXPECT_FALSE(handler.HandleMD5BlockError(file->stream, table.data(), 0, 0, 4096, 16, digest));
  // The single entry also proves that the sector table error raised no event, and that the failed
  // repairs didn't call the failure callback.
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"corrupted MD5block_corrupted"}));
  archive_testing::ClearErrorChain();
  EXPECT_FALSE(Corvanta::Ulvik::MarkOffsetRemote(0, file->stream, 16));
  EXPECT_TRUE(
      archive_testing::ChainHolds("MarkOffsetRemote -  Failed to mark data (file = " + path + " # f.txt, offset = "));
  EXPECT_EQ(Corvanta::Ulvik::DescribeFile(nullptr), "<invalid handle>");
  SFileCloseFile(file);
}

// Without streaming storage the repair-on-demand handler of an archive with
// chunk digests only says, in the repair log, what it found and why it
// could not repair it.
TEST_F(RepairTest, WithoutStreamingStorageTheRepairLogTellsWhatWasFound) {
  // A folder apart from the fixture's, so the log read at the end holds only lines written from
  // here on.
  Corvanta::File::testing::ScratchFolder logs;
  Corvanta::Log::CloseAllFiles();  // a log kept open elsewhere would take the lines
  ASSERT_TRUE(
      Corvanta::Log::SetOption(0, Corvanta::Log::OPTION_BASE_FOLDER, reinterpret_cast<uintptr_t>(logs.path().c_str())));
  ArchiveCreateParameters parameters;
  parameters.largeFormat = 1;
  // The 3000 bytes written below span three chunks of this size: two full ones and one of 952
  // bytes.
  parameters.rawChunkSize = 1024;
  const std::string path = folder_ / "chunked.uvk";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, &parameters));
  ArchiveFileHandle* file = nullptr;
  const std::string content = Content(3000);
  uint32_t written = 0;
  ASSERT_TRUE(SFileCreateFile(archive, "f.txt", static_cast<uint32_t>(content.size()), 0x200, &file));
  ASSERT_TRUE(SFileWriteFile(file, content.data(), static_cast<uint32_t>(content.size()), &written));
  SFileCloseFile(file);
  // The archive is closed and opened again, so the handler works on a finished archive from disk
  // and not on the one being written.
  ASSERT_TRUE(SFileCloseArchive(archive));
  archive = Open(path);
  ASSERT_TRUE(SFileOpenFile(archive, "f.txt", 0, &file));
  Corvanta::Ulvik::UvkRepairOnDemandErrorHandler handler;
  std::vector<uint8_t> table(16);
  EXPECT_FALSE(handler.HandleInitSectorTableError(file->stream, table.data(), 0, 16));
  SFileCloseFile(file);
  // The log must be closed before it is read, or lines still buffered could be absent from the
  // text.
  Corvanta::Log::CloseAllFiles();
  Corvanta::Log::SetOption(0, Corvanta::Log::OPTION_BASE_FOLDER, 0);
  const std::string log = Corvanta::File::testing::ReadFileText(logs / "Logs/repair-on-demand.log");
  // Offset 0 and length 16 are the values passed to the handler above, so the log repeats the
  // range it was asked to repair.
  EXPECT_NE(log.find("Detected UVK sector table error: file = " + path + " # f.txt, offset = 0, length = 16\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not repair because the storage file (\"" + path + "\") is readonly.\n"), std::string::npos)
      << log;
}

// A streamed archive whose local copy went bad in one MD5 block of a file,
// or in its hash table: the damaged range is marked remote, fetched again
// from the content server and checked once more; the read gets the good
// bytes and the local copy is whole again.
TEST_F(RepairTest, DamageInTheLocalCopyOfAStreamedArchiveIsFetchedAgain) {
  namespace fs = std::filesystem;
  // One folder is what the server offers, one holds the manifest and the local copy, and one takes
  // the repair log.
  Corvanta::File::testing::ScratchFolder cdn, game, logs;
  fs::create_directories(cdn.path() + "/data");
  peers::NginxOptions options;
  options.root = cdn.path();
  std::string error;
  const std::unique_ptr<peers::NginxServer> nginx = peers::NginxServer::Start(options, &error);
  ASSERT_TRUE(nginx) << error;

  // The archive, written by the library, as the content server has it.
  ArchiveCreateParameters parameters;
  parameters.largeFormat = 1;
  parameters.rawChunkSize = 4096;
  const std::string made = folder_ / "game.uvk";
  const std::string content = Content(50000);
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(made.c_str(), 1, 0, &archive, &parameters));
  ArchiveFileHandle* file = nullptr;
  uint32_t written = 0;
  ASSERT_TRUE(SFileCreateFile(archive, "a.txt", static_cast<uint32_t>(content.size()), 0x200, &file));
  ASSERT_TRUE(SFileWriteFile(file, content.data(), static_cast<uint32_t>(content.size()), &written));
  SFileCloseFile(file);
  ASSERT_TRUE(SFileCloseArchive(archive));
  const std::string good = Corvanta::File::testing::ReadFileText(made);
  archive = Open(made);
  Archive* record = GetArchivePtr(archive, true);
  // The hash entries are used just below to find the file, so the tables have to be loaded first.
  ASSERT_TRUE(InitializeTables(record));
  const uint64_t place =
      record->headerOffset +
      GetBlockEntry(record, record->hashes[FindHashEntry(record, "a.txt", false)].blockIndex).position;
  ReleaseArchive(record);
  SFileCloseArchive(archive);
  Forget(archive);
  // The temporary stream is closed at the end of the statement, so the server's copy is complete
  // before streaming starts.
  std::ofstream(cdn.path() + "/data/game.uvk", std::ios::binary) << good;
  const std::string manifest =
      game.Write("manifest.txt", "server=cdn\n\tlocation=" + nginx->BaseUrl() +
                                     "\n\tmaxretry=2\nserverpath=p\n\tpath=/data/\nfile=game.uvk\n\tname=game.uvk\n"
                                     "\tsize=" +
                                     std::to_string(good.size()) + "\n\tpath=p\n\tfileversion=3\n");
  const std::string path = game / "game.uvk";
  // Does nothing when streaming is already off, so the loop can call it and Restore can call it
  // again at the end.
  auto stop = [] {
    if (Corvanta::Streaming::IsStreamingEnabled()) Corvanta::File::ShutdownFileModule();
  };
  // Streaming and the log folder are the process's: both are put back however the test ends.
  struct Restore {
    decltype(stop) stopStreaming;
    // Runs when a failed ASSERT leaves the test early, too. It is declared after the server and
    // the folders and so is destroyed before them, which stops streaming while they still exist.
    ~Restore() {
      stopStreaming();
      Corvanta::Log::CloseAllFiles();
      Corvanta::Log::SetOption(0, Corvanta::Log::OPTION_BASE_FOLDER, 0);
    }
  } restore{stop};

  // Streamed once whole, then one byte of the local copy goes bad.
  ASSERT_TRUE(InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr));
  archive = Open(path);
  EXPECT_EQ(Load(archive, "a.txt"), content);
  SFileCloseArchive(archive);
  Forget(archive);
  stop();
  const std::string local = Corvanta::File::testing::ReadFileText(path);
  // The local copy may be longer than the original, so comparisons cover only the first
  // good.size() bytes.
  ASSERT_GE(local.size(), good.size());
  ASSERT_TRUE(local.compare(0, good.size(), good) == 0);
  uint32_t hashTable = 0;
  // Builds a little-endian number from bytes 16 to 19, highest first: 20 01 00 00 in hexadecimal
  // gives 0x120. It serves as a file offset below, which holds because the header starts the file.
  for (int i = 3; i >= 0; --i) hashTable = hashTable << 8 | static_cast<uint8_t>(good[16 + i]);
  struct Case {
    const char* name;
    uint64_t damaged;  // file offset of the changed byte
    std::vector<std::string> events;
    std::vector<std::string> lines;
  };
  // Byte 5000 of a.txt lies in block 5000 / 4096 = 1, the number the log line must show. Hash
  // table damage is met without a file being read, so the name after "F-" in its tag stays empty.
  const Case cases[] = {
      {"an MD5 block of a file",
       place + 5000,  // in the second block of a.txt
       {"corrupted MD5block_corrupted", "repaired M-A-" + path + ";F-a.txt;", "repaired MD5block_repaired"},
       {"Detected corruption in " + path + " # a.txt for MD5 block #1, amount = 4096", "Succeeded to mark data",
        "Succeeded to re-read data", "Succeeded to re-read MD5"}},
      {"the hash table",
       hashTable + 3,
       {"corrupted Section_corrupted", "repaired S-A-" + path + ";F-;"},
       {"Detected Ulvik B/H table error: file = " + path, "Detected bad section: file = " + path,
        "Repaired bad section", "Successfully re-read and verify the bad section"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases start from the whole local copy, so damage from the first cannot carry over into
    // the second.
    std::string damaged = local;
    damaged[c.damaged] ^= 0x20;
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged; }
    // Streaming starts with the spoiled file already on disk and takes it for present; only the
    // archive's own digests can reveal the damage.
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr));
    Corvanta::Log::CloseAllFiles();  // a log kept open elsewhere would take the lines
    ASSERT_TRUE(Corvanta::Log::SetOption(0, Corvanta::Log::OPTION_BASE_FOLDER,
                                         reinterpret_cast<uintptr_t>(logs.path().c_str())));
    SFileSetRepairDisabled(false);
    events_.lines.clear();
    archive = Open(path);
    EXPECT_EQ(Load(archive, "a.txt"), content);
    SFileCloseArchive(archive);
    Forget(archive);
    // Streaming is shut down before the local file is read, so the repaired bytes have reached it.
    stop();
    Corvanta::Log::CloseAllFiles();
    EXPECT_TRUE(Corvanta::File::testing::ReadFileText(path).compare(0, good.size(), good) == 0);
    EXPECT_EQ(events_.lines, c.events);
    const std::string logPath = logs / "Logs/repair-on-demand.log";
    const std::string log = Corvanta::File::testing::ReadFileText(logPath);
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Without this the next case could find its lines among those of this one.
    std::remove(logPath.c_str());
  }
}

}  // namespace
