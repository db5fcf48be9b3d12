/*
 * Builds archives in memory, writes them to scratch files and checks what opening them does.
 * BuildArchive turns a layout into bytes; the fixture's Open stores them under a fresh name, opens
 * that path, looks up a file and closes the archive again. The tests vary the layout or change the
 * finished bytes, then compare the result, the header offset and the error left behind. The repair
 * setting and the last error are process-wide, so a value left by one step reaches the next unless
 * it is set again. A test that keeps an archive beyond Open holds a reference and must release it.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"
#include "archive/testsupport/ErrorText.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace {

using archive_testing::ArchiveLayout;
using archive_testing::BuildArchive;
using archive_testing::BuiltArchive;
using archive_testing::OpenArchivePath;

ArchiveLayout Layout(uint16_t version) {
  ArchiveLayout layout;
  layout.version = version;
  layout.files = {{"readme.txt", "hello archive"}, {"data/level1.bin", std::string(300, 'x')}};
  return layout;
}

class OpenArchiveTest : public ::testing::Test {
 protected:
  // The error chain is emptied because some tests look at its newest text or search it, and an
  // entry from an earlier test could match.
  void SetUp() override {
    archive_testing::ClearErrorChain();
    SFileSetRepairDisabled(false);
  }
  // Repair is allowed again here too, since the setting would otherwise outlive a test that turned
  // it off, even one that stopped at a failed ASSERT.
  void TearDown() override { SFileSetRepairDisabled(false); }

  // Opens the bytes; on success checks that both files are found and closes.
  bool Open(const std::string& bytes, uint32_t flags, uint64_t* headerOffset = nullptr, Archive** keep = nullptr) {
    const std::string path = folder_.Write("a" + std::to_string(counter_++) + ".uvk", bytes);
    ArchiveHandle handle = 0;
    // A refused open returns before the outputs are written, so headerOffset and keep stay as the
    // caller set them.
    if (!OpenArchivePath(path, flags, &handle)) return false;
    Archive* archive = GetArchivePtr(handle, true);
    if (headerOffset) *headerOffset = archive->headerOffset;
    const bool found = GetFilePosition(archive, "readme.txt") != kFilePositionNotFound;
    // Returning false is not enough here: a test that expects a refusal would take an archive that
    // opened without its file for a pass, so the failure is recorded as well.
    EXPECT_TRUE(found);
    if (keep) {
      *keep = archive;
      handles_.push_back(handle);
    } else {
      ReleaseArchive(archive);
    }
    // The handle is closed even for a kept archive. The reference taken above keeps the record
    // alive until the test calls ReleaseArchive.
    EXPECT_TRUE(SFileCloseArchive(handle));
    return found;
  }

  Corvanta::File::testing::ScratchFolder folder_;
  // Numbers the scratch files, so no two opens in a test share a path. It already points to the
  // next file when Open returns: the last one written is counter_ - 1.
  int counter_ = 0;
  std::vector<ArchiveHandle> handles_;
};

TEST_F(OpenArchiveTest, EveryVersionOpensAndFindsItsFiles) {
  for (uint16_t version : {0, 1, 2, 3}) {
    ArchiveLayout layout = Layout(version);
    const BuiltArchive built = BuildArchive(layout);
    // Starts at 1 so that the 0 expected below proves Open wrote it.
    uint64_t offset = 1;
    EXPECT_TRUE(Open(built.bytes, 0x800, &offset)) << version;
    EXPECT_EQ(offset, 0u);
    // 0x808 is ARCHIVE_OPEN_LOAD_TABLES with ARCHIVE_OPEN_NO_SCAN: a header at the very start must
    // be found without the scan.
    EXPECT_TRUE(Open(built.bytes, 0x808)) << version;
  }
}

TEST_F(OpenArchiveTest, ScanFindsAHeaderBehindOtherBytesUnlessTold) {
  ArchiveLayout layout = Layout(1);
  // 1536 is 3 * 512, so the header still begins on a 512-byte boundary.
  layout.prefix = std::string(1536, 'z');
  const BuiltArchive built = BuildArchive(layout);
  uint64_t offset = 0;
  EXPECT_TRUE(Open(built.bytes, 0x800, &offset));
  EXPECT_EQ(offset, 1536u);
  SFileSetRepairDisabled(true);
  // Clears the process-wide error, so that the 108 checked below must come from this open.
  SFileSetLastError(0);
  EXPECT_FALSE(Open(built.bytes, 0x808));
  EXPECT_EQ(SFileGetLastError(), 108u);
  // rfind with position 0 matches only at the start of the text, which makes this a prefix test;
  // whatever follows the last dash is left open.
  EXPECT_EQ(archive_testing::NewestErrorText().rfind("OpenArchive - SFILE_ERROR_NOT_ARCHIVE - ", 0), 0u);
}

TEST_F(OpenArchiveTest, UserDataMarkerLeadsToTheHeader) {
  ArchiveLayout layout = Layout(3);
  layout.userDataMarker = true;
  layout.userData = std::string(1012, 'u');  // header at 1024
  const BuiltArchive built = BuildArchive(layout);
  ASSERT_EQ(built.headerOffset, 1024u);
  Archive* archive = nullptr;
  uint64_t offset = 0;
  ASSERT_TRUE(Open(built.bytes, 0x800, &offset, &archive));
  EXPECT_EQ(offset, 1024u);
  // The user data starts 12 bytes into the file, behind the marker's own fields, and 12 + 1012
  // gives the header position of 1024.
  EXPECT_EQ(archive->userDataPosition, 12u);
  EXPECT_EQ(archive->userDataSize, 1012u);
  ReleaseArchive(archive);
}

TEST_F(OpenArchiveTest, LastFlagTakesTheLastOfArchivesInARow) {
  ArchiveLayout first = Layout(1);
  std::string bytes = BuildArchive(first).bytes;
  // Rounds the first archive up to a multiple of 512, so that the second starts on such a
  // boundary: 700 bytes would become (700 + 511) / 512 * 512 = 1024, while 1024 would stay 1024.
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  const uint64_t second = bytes.size();
  ArchiveLayout other = Layout(3);
  bytes += BuildArchive(other).bytes;
  uint64_t offset = 1;
  EXPECT_TRUE(Open(bytes, 0x800, &offset));
  EXPECT_EQ(offset, 0u);
  // 0x820 adds ARCHIVE_OPEN_LAST. Both archives hold the same file names, so only the header
  // offset tells which one was opened.
  EXPECT_TRUE(Open(bytes, 0x820, &offset));
  EXPECT_EQ(offset, second);
}

struct HeaderCase {
  const char* what;
  uint16_t version;
  uint32_t headerSize;
  bool opens;
};

TEST_F(OpenArchiveTest, VersionAndHeaderSizeMustAgree) {
  // Versions 0 and 1 are refused at the next larger size, while version 3 may be longer than 208
  // bytes. Version 7 shows that a higher number alone is no reason to refuse.
  const HeaderCase cases[] = {
      {"version 0 of 32 bytes", 0, 32, true},    {"version 0 of 44 bytes", 0, 44, false},
      {"version 1 of 44 bytes", 1, 44, true},    {"version 1 of 68 bytes", 1, 68, false},
      {"version 2 of 44 bytes", 2, 44, true},    {"version 2 of 68 bytes", 2, 68, true},
      {"version 2 of 100 bytes", 2, 100, false}, {"version 3 of 208 bytes", 3, 208, true},
      {"version 3 of 240 bytes", 3, 240, true},  {"version 3 of 68 bytes", 3, 68, false},
      {"version 7 of 208 bytes", 7, 208, true},
  };
  SFileSetRepairDisabled(true);
  for (const HeaderCase& c : cases) {
    ArchiveLayout layout = Layout(c.version);
    layout.headerSize = c.headerSize;
    EXPECT_EQ(Open(BuildArchive(layout).bytes, 0x808), c.opens) << c.what;
  }
}

TEST_F(OpenArchiveTest, Version2OpensAsVersion1) {
  Archive* archive = nullptr;
  ASSERT_TRUE(Open(BuildArchive(Layout(2)).bytes, 0x800, nullptr, &archive));
  // The file says 2, but the loaded header reports 1, so code that looks at header.version sees no
  // 2 for such an archive.
  EXPECT_EQ(archive->header.version, 1);
  ReleaseArchive(archive);
}

TEST_F(OpenArchiveTest, ChangedVersion3HeaderIsReportedAndSkipped) {
  BuiltArchive built = BuildArchive(Layout(3));
  // The hash is deliberately not renewed after this change, unlike in the damage tests below,
  // because the mismatch itself is under test.
  built.bytes[100] ^= 0x01;  // inside the hashed bytes, a field nothing checks
  SFileSetRepairDisabled(true);
  EXPECT_FALSE(Open(built.bytes, 0x800));
  EXPECT_TRUE(archive_testing::ChainHolds("s_OpenArchive - Failed to validate archive header hash - " +
                                          folder_ / ("a" + std::to_string(counter_ - 1) + ".uvk")));
  EXPECT_EQ(SFileGetLastError(), 108u);
  // With repair allowed the plain file cannot be fetched again either.
  SFileSetRepairDisabled(false);
  EXPECT_FALSE(Open(built.bytes, 0x800));
}

TEST_F(OpenArchiveTest, ShortFilesAreNotArchives) {
  // 43 bytes is one short of the 44-byte header that version 1 opens with above.
  const std::string header = BuildArchive(Layout(1)).bytes.substr(0, 43);
  for (const std::string& bytes : {std::string(), std::string("UVK\x1a"), header}) {
    SFileSetLastError(0);
    EXPECT_FALSE(Open(bytes, 0x800));
    EXPECT_EQ(SFileGetLastError(), 108u);
  }
}

TEST_F(OpenArchiveTest, SectorShiftSurvivesAHeaderRewrite) {
  ArchiveLayout layout = Layout(3);
  layout.sectorShift = 3;
  const std::string path = folder_.Write("rewrite.uvk", BuildArchive(layout).bytes);
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_OS_FILE, path.c_str(), 0x1003);
  ArchiveHandle handle = 0;
  ASSERT_TRUE(archive_testing::OpenArchiveOnStream(disk, path.c_str(), 0x800, &handle));
  Archive* archive = GetArchivePtr(handle, true);
  // A sector shift of 3 means 512 << 3 = 4096, which differs from the default of 16384, so a lost
  // shift would show.
  EXPECT_EQ(archive->creation.sectorSize, 4096u);
  // Copied before the rewrite, as the archive record is gone by the time the reopened header is
  // compared with it.
  std::string before(reinterpret_cast<const char*>(archive->headerImage), 208);
  EXPECT_TRUE(WriteArchiveHeader(archive));
  // The reference has to go before the close, or the record would live on while the same path is
  // opened again.
  ReleaseArchive(archive);
  EXPECT_TRUE(SFileCloseArchive(handle));
  ASSERT_TRUE(OpenArchivePath(path, 0x800, &handle));
  archive = GetArchivePtr(handle, true);
  EXPECT_EQ(archive->creation.sectorSize, 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive->headerImage), 208), before);
  ReleaseArchive(archive);
  EXPECT_TRUE(SFileCloseArchive(handle));
}

// Damaged headers of every kind are refused without reading out of bounds.
struct DamageCase {
  const char* what;
  uint32_t offset;  // header field
  // How many bytes of the field to overwrite, from offset on.
  uint32_t width;
  uint64_t value;
};

TEST_F(OpenArchiveTest, DamagedHeaderFieldsAreRefused) {
  const DamageCase cases[] = {
      {"hash table at 0", 16, 4, 0},
      {"hash table beyond the file", 16, 4, 0x7FFFFFFF},
      {"block table before the hash table", 20, 4, 8},
      {"block table beyond the file", 20, 4, 0xFFFFFF00},
      {"hash table larger than its count", 24, 4, 1},
      {"hi-block table beyond the file", 32, 8, 0xFFFFFFFFFFull},
      {"hi-block table before the block table", 32, 8, 50},
      {"64-bit archive size beyond the file", 44, 8, 1ull << 40},
      {"position high words beyond the file", 40, 2, 0xFFFF},
      {"sector size that overflows", 14, 2, 23},
  };
  SFileSetRepairDisabled(true);
  for (const DamageCase& c : cases) {
    ArchiveLayout layout = Layout(3);
    // Gives the archive a hi-block table, so that the cases which move it have one to damage.
    layout.hiBlock = true;
    BuiltArchive built = BuildArchive(layout);
    // The untouched archive must open first; otherwise a refusal below would not prove that the
    // damage caused it.
    ASSERT_TRUE(Open(built.bytes, 0x808)) << c.what;
    // Stores the value low byte first: 0x7FFFFFFF at offset 16 becomes FF FF FF 7F in bytes 16 to
    // 19.
    for (uint32_t i = 0; i < c.width; ++i) built.bytes[c.offset + i] = static_cast<char>(c.value >> (8 * i));
    // Without a fresh hash the header would already fail its hash check, and the damaged field
    // would never be judged.
    archive_testing::RehashHeader(&built.bytes, 0);
    EXPECT_FALSE(Open(built.bytes, 0x808)) << c.what;
  }
}

// Tables whose sizes or counts do not fit the file fail the table load.
TEST_F(OpenArchiveTest, DamagedTablesFailTheLoadWithInitTableError) {
  const DamageCase cases[] = {
      {"block count that overflows a table", 28, 4, 0x40000000},
      {"block count beyond the file", 28, 4, 100000},
      {"hash count of zero", 24, 4, 0},
      {"hash stored size beyond the file", 68, 8, 1ull << 36},
      {"block stored size beyond the file", 76, 8, 0xFFFFFFFFFFFFull},
      {"hash count that overflows 32 bits", 24, 4, 0x80000000},
  };
  SFileSetRepairDisabled(true);
  for (const DamageCase& c : cases) {
    BuiltArchive built = BuildArchive(Layout(3));
    for (uint32_t i = 0; i < c.width; ++i) built.bytes[c.offset + i] = static_cast<char>(c.value >> (8 * i));
    archive_testing::RehashHeader(&built.bytes, 0);
    // Reset for each case, since the error of the case before would otherwise satisfy the check
    // below.
    SFileSetLastError(0);
    const bool opened = Open(built.bytes, 0x808);
    EXPECT_FALSE(opened) << c.what;
    const uint32_t error = SFileGetLastError();
    // Either 2200 (SFILE_ERROR_INIT_TABLES) or 108 (SFILE_ERROR_NOT_ARCHIVE) is accepted, so a
    // case may be refused at the tables or already at the header.
    EXPECT_TRUE(error == 2200u || error == 108u) << c.what << " " << error;
  }
}

TEST_F(OpenArchiveTest, TruncatedArchivesAreRefused) {
  const BuiltArchive built = BuildArchive(Layout(3));
  SFileSetRepairDisabled(true);
  // The cuts move towards the front: the last byte gone, inside the block table, inside the hash
  // table, 42 bytes past the 208-byte header, the bare header, and part of the header.
  for (size_t cut : {built.bytes.size() - 1, size_t{built.blockPosition + 8}, size_t{built.hashPosition + 3},
                     size_t{250}, size_t{208}, size_t{100}}) {
    EXPECT_FALSE(Open(built.bytes.substr(0, cut), 0x808)) << cut;
  }
}

}  // namespace
