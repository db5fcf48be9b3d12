/*
 * Tests finding, opening and reading files, and opening, verifying and reopening archives, against
 * small archives written to the fixture's folder. Most tests write an archive, open it and compare
 * what Load returns with the content stored, so one string comparison covers lookup, reading and
 * failure. Open handles are shared state: handle 0 searches across the open archives, so
 * priorities and the order of opening decide what is found. A test that closes a handle it got
 * from Open also passes it to Forget, and one that opens a lasting handle by a direct call adds it
 * to opened_.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/api/ArchiveOpen.h"
#include "archive/api/Enumerator.h"
#include "archive/api/FileOpen.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/frame/FileAccessors.h"
#include "archive/testsupport/ApiFixture.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::WithListfile;
using archive_testing::BuilderFile;

// Reads from the stream's current position. The result is cut to the count actually read, so a
// short read shows as a shorter string; an empty file skips the read and leaves the count at 0.
std::string ReadAll(ArchiveFileHandle* file) {
  std::string out(SFileGetFileSize(file), '\0');
  uint32_t read = 0;
  if (!out.empty() && !SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read)) return "<failed>";
  out.resize(read);
  return out;
}

// Turns a failed load, whatever its cause, into the text "<missing>", so tables of cases can hold
// content and failure in the same field. Handle 0 searches the open archives.
std::string Load(ArchiveHandle handle, const char* name, uint32_t flags = 0) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(handle, name, &buffer, &size, 0, flags)) return "<missing>";
  std::string out(static_cast<char*>(buffer), size);
  SFileUnloadFile(buffer);
  return out;
}

// Marks the file to be stored in sectors. Contents longer than 4096 bytes, the size the query test
// expects of a sector, then span more than one.
BuilderFile Compressed(const std::string& name, const std::string& data) {
  BuilderFile file{name, data};
  file.flags = 0x80000200;
  file.sectored = true;
  return file;
}

class FileOpenTest : public ApiTest {};

TEST_F(FileOpenTest, NamesAreFoundWhateverTheirCaseAndSeparators) {
  // 5 + 900 + 4 makes a name of 909 characters, to show that lookup does not depend on names being
  // short.
  const std::string longName = "deep\\" + std::string(900, 'n') + ".bin";
  const std::string big(9000, 'z');
  const ArchiveHandle handle = Open(WriteArchive("names.uvk", WithListfile({{"Readme.TXT", "hello"},
                                                                            {"data\\a.bin", std::string(70, 'a')},
                                                                            Compressed("data\\big.bin", big),
                                                                            {longName, "long"},
                                                                            {"unlisted.bin", "quiet"}})));
  // The rows change case and separators of stored names, one from backslash to slash and one both
  // at once. The last row, "data", is only the folder part of stored names and must not match by
  // itself.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"Readme.TXT", "hello"},
      {"readme.txt", "hello"},
      {"README.TXT", "hello"},
      {"data\\a.bin", std::string(70, 'a')},
      {"data/a.bin", std::string(70, 'a')},
      {"DATA/A.BIN", std::string(70, 'a')},
      {"data\\big.bin", big},
      {longName.c_str(), "long"},
      {"unlisted.bin", "quiet"},
      {"missing.bin", "<missing>"},
      {"data", "<missing>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(handle, c.name), c.content) << c.name;
}

// The bit-packed hash covers a name's first 259 bytes only: under it two
// names that share them look alike. Where the listfile names such a twin,
// a match could be the twin's file and is not taken; a name with no twin
// is found as before, and so are short names.
TEST_F(FileOpenTest, TwinNamesUnderTheBitPackedTablesAreNeverHandedEachOthersFile) {
  // 5 + 254 gives exactly the 259 bytes that the hash covers, so the two names built on it differ
  // only in bytes the hash does not see.
  const std::string shared = "Data\\" + std::string(254, 'n');
  ASSERT_EQ(shared.size(), 259u);
  // `alone` is also longer than 259 bytes but shares its start with no other name, so length by
  // itself must not make a file unreachable.
  const std::string a = shared + "\\a.txt", b = shared + "\\B.TXT", alone = std::string(300, 'z');
  struct Case {
    const char* what;
    std::vector<BuilderFile> files;
    std::vector<std::string> listed;
    std::vector<std::pair<std::string, std::string>> loads;
    // The enumerator has to agree with the lookup: with both twins listed, neither is loaded and
    // neither is enumerated, while a twin listed alone appears as usual.
    std::vector<std::string> enumerated;
  } cases[] = {
      {"both stored and listed",
       {{a, "file a"}, {b, "file b"}, {"short.txt", "short"}, {alone, "alone"}},
       {a, b, "short.txt", alone},
       {{a, "<missing>"}, {b, "<missing>"}, {"short.txt", "short"}, {alone, "alone"}},
       {"short.txt", alone}},
      {"one stored and listed",
       {{a, "file a"}, {"short.txt", "short"}},
       {a, "short.txt"},
       {{a, "file a"}, {b, "<missing>"}, {"short.txt", "short"}},
       {a, "short.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    archive_testing::ArchiveLayout layout = WithListfile(c.files, &c.listed);
    layout.version = 3;
    layout.hetBet = true;
    const ArchiveHandle handle = Open(WriteArchive("twins.uvk", layout), 1, 0xC00);
    // A failure prints the name's length, which tells the cases apart better than hundreds of
    // equal letters.
    for (const auto& [name, content] : c.loads) EXPECT_EQ(Load(handle, name.c_str()), content) << name.size();
    Corvanta::Ulvik::Enumerator* enumerator = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(handle, nullptr, 0x3, &enumerator));
    std::vector<std::string> enumerated;
    char name[1025];
    while (Corvanta::Ulvik::EnumeratorNext(enumerator, name, sizeof name) == 2) enumerated.push_back(name);
    SFileCloseArchiveEnumerator(enumerator);
    EXPECT_EQ(enumerated, c.enumerated);
    // The next case writes the same file name again, so this archive is closed first, after its
    // enumerator.
    SFileCloseArchive(handle);
    Forget(handle);
  }
}

TEST_F(FileOpenTest, MissingNameFailsWithTwoAndItsText) {
  const ArchiveHandle handle = Open(WriteArchive("one.uvk", WithListfile({{"a.txt", "a"}})));
  ArchiveFileHandle* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(handle, "b.txt", nullptr, 0, &file, nullptr, kAnyStoredSize), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(archive_testing::ChainHolds("SFileOpenFileEx - b.txt"));
}

// A read past the end succeeds with fewer bytes if the caller takes the count, and fails if it
// does not, since the caller could not tell otherwise.
TEST_F(FileOpenTest, ReadsAtAnyOffsetAndReportShortReads) {
  const ArchiveHandle handle = Open(
      WriteArchive("r.uvk", WithListfile({{"four.bin", "abcd"}, Compressed("c.bin", std::string(5000, 'q') + "END")})));
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(handle, "four.bin", 0, &file));
  char buffer[16] = {};
  // The odd start value shows that the call writes the count itself.
  uint32_t read = 99;
  SFileSetLastError(0);
  EXPECT_TRUE(SFileReadFile(file, buffer, 10, &read));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_READ_SHORT);
  SFileSetLastError(0);
  // The stream now stands at its end: the read still returns true, with 0 bytes and the short read
  // as last error.
  EXPECT_TRUE(SFileReadFile(file, buffer, 1, &read));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_READ_SHORT);
  // The chain is emptied first, so the empty text below shows that this failure adds no report of
  // its own.
  archive_testing::ClearErrorChain();
  EXPECT_FALSE(SFileReadFile(file, buffer, 1, nullptr));
  EXPECT_EQ(archive_testing::NewestErrorText(), "");
  SFileCloseFile(file);

  ASSERT_TRUE(SFileOpenFile(handle, "c.bin", 0, &file));
  // The positions lie around sector edges: 4 bytes from 4095 cross from the first sector into the
  // second, and 4 bytes from 4999 are the last ones of the 5003, "qEND".
  for (uint64_t position : {0ull, 511ull, 4095ull, 4096ull, 4999ull}) {
    file->stream->position = position;
    ASSERT_TRUE(SFileReadFile(file, buffer, 4, &read)) << position;
    const std::string expected = (std::string(5000, 'q') + "END").substr(position, 4);
    EXPECT_EQ(std::string(buffer, read), expected) << position;
  }
  SFileCloseFile(file);
}

// The reported size leaves the extra bytes out: five.bin with 2 extra takes 7 bytes and reports 5,
// and the empty file takes 2 bytes and reports 0.
TEST_F(FileOpenTest, LoadAddsZeroedExtraBytes) {
  const ArchiveHandle handle = Open(WriteArchive("l.uvk", WithListfile({{"five.bin", "12345"}, {"empty.bin", ""}})));
  struct Case {
    const char* name;
    uint32_t size;
  } cases[] = {{"five.bin", 5}, {"empty.bin", 0}};
  for (const Case& c : cases) {
    void* buffer = nullptr;
    uint32_t size = 77;
    ASSERT_TRUE(SFileLoadFile(handle, c.name, &buffer, &size, 2, 0)) << c.name;
    EXPECT_EQ(size, c.size);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    EXPECT_EQ(bytes[c.size], 0);
    EXPECT_EQ(bytes[c.size + 1], 0);
    if (c.size) {
      EXPECT_EQ(std::memcmp(bytes, "12345", 5), 0);
    }
    SFileUnloadFile(buffer);
  }
  // Six bytes would hold the file but not the 5 + 2 asked for, so the load is refused; the seven
  // below are just enough.
  char small[6];
  EXPECT_FALSE(SFileLoadFileInto(handle, "five.bin", small, sizeof small, nullptr, 2, 0));
  char room[7];
  uint32_t size = 0;
  EXPECT_TRUE(SFileLoadFileInto(handle, "five.bin", room, sizeof room, &size, 2, 0));
  // The length is given to both strings, since a comparison by C string would stop at the first
  // zero and miss the extra bytes.
  EXPECT_EQ(std::string(room, 7), std::string("12345\0\0", 7));
}

// With the third archive open the search order is newer, high, low: the first two share priority 5
// and the later open goes first, while low has priority 1 although it was opened before both.
TEST_F(FileOpenTest, SearchAcrossArchivesFollowsPriorityThenNewest) {
  const ArchiveHandle low = Open(WriteArchive("low.uvk", WithListfile({{"x.txt", "low"}, {"only-low.txt", "L"}})), 1);
  const ArchiveHandle high = Open(WriteArchive("high.uvk", WithListfile({{"x.txt", "high"}})), 5);
  EXPECT_EQ(Load(0, "x.txt"), "high");
  EXPECT_EQ(Load(0, "only-low.txt"), "L");
  const ArchiveHandle newer = Open(WriteArchive("newer.uvk", WithListfile({{"x.txt", "newer"}})), 5);
  EXPECT_EQ(Load(0, "x.txt"), "newer");
  // A handle without flags confines the search to that archive, so the newer x.txt does not win
  // here.
  EXPECT_EQ(Load(high, "x.txt"), "high");
  // After the archive searched last there is nothing to search.
  EXPECT_EQ(Load(low, "x.txt", kLookupAfterArchive), "<missing>");
  // The search starts behind the given archive: after newer comes high, which has the name too.
  EXPECT_EQ(Load(newer, "x.txt", kLookupAfterArchive), "high");
  // x.txt is found in newer and only-low.txt in low, so the places of the archives decide and not
  // the files' contents.
  EXPECT_TRUE(SFileIsFileNewer("x.txt", "only-low.txt"));
  EXPECT_FALSE(SFileIsFileNewer("only-low.txt", "x.txt"));
  // A name found nowhere loses against one that exists, on either side of the comparison.
  EXPECT_TRUE(SFileIsFileNewer("x.txt", "nowhere.txt"));
  EXPECT_FALSE(SFileIsFileNewer("nowhere.txt", "x.txt"));
  EXPECT_EQ(SFileGetNextArchive(0), newer);
  EXPECT_EQ(SFileGetNextArchive(newer), high);
  EXPECT_EQ(SFileGetNextArchive(high), low);
}

// The marker sits in the archive with priority 2, which is searched before the one with priority
// 1, so the search ends there and does not reach the old content. Names without a marker are still
// found in the older archive.
TEST_F(FileOpenTest, DeleteMarkerHidesOlderArchivesFile) {
  Open(WriteArchive("base.uvk", WithListfile({{"gone.txt", "old"}, {"kept.txt", "k"}})), 1);
  BuilderFile marker{"gone.txt", ""};
  marker.flags = 0x82000000;
  Open(WriteArchive("patch.uvk", WithListfile({marker})), 2);
  ArchiveFileHandle* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(0, "gone.txt", nullptr, 0, &file, nullptr, kAnyStoredSize), 0);
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Load(0, "kept.txt"), "k");
  // The lookup knows a deleted name from a missing one, but SFileLocateFile returns the same value
  // for both.
  EXPECT_EQ(SFileLocateFile(0, "gone.txt", nullptr, 0, nullptr, nullptr, kAnyStoredSize), kLookupNotFound);
}

// The newer archive is searched first. Asking for 6 stored bytes passes over its 3-byte "new" and
// takes "older!"; asking for 3 takes "new" at once.
TEST_F(FileOpenTest, DigestOrStoredSizeMismatchSkipsToTheNextArchive) {
  Open(WriteArchive("older.uvk", WithListfile({{"f.bin", "older!"}})), 1);
  Open(WriteArchive("newer.uvk", WithListfile({{"f.bin", "new"}})), 2);
  ArchiveFileHandle* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, "f.bin", nullptr, 0, &file, nullptr, 6), 1);
  EXPECT_EQ(ReadAll(file), "older!");
  SFileCloseFile(file);
  ASSERT_EQ(SFileOpenFileEx(0, "f.bin", nullptr, 0, &file, nullptr, 3), 1);
  EXPECT_EQ(ReadAll(file), "new");
  SFileCloseFile(file);
  const uint8_t digest[16] = {1};  // no entry carries it (no attributes)
  EXPECT_EQ(SFileOpenFileEx(0, "f.bin", digest, 0, &file, nullptr, kAnyStoredSize), 0);
}

TEST_F(FileOpenTest, DiskFlagsFindFilesBeforeTheArchives) {
  Open(WriteArchive("a.uvk", WithListfile({{"sub\\conf.txt", "archive"}})));
  folder_.Write("conf.txt", "disk");
  // Relative disk names are resolved against this path, so conf.txt in the fixture's folder can be
  // found without its full path.
  ASSERT_TRUE(SFileSetBasePath((folder_.path() + "/").c_str()));
  EXPECT_EQ(Load(0, "sub\\conf.txt"), "archive");
  // This flag looks on disk for the last part of the name only: "sub\conf.txt" finds conf.txt in
  // the base folder, where no sub folder exists.
  EXPECT_EQ(Load(0, "sub\\conf.txt", kLookupDiskFileName), "disk");
  EXPECT_EQ(Load(0, "conf.txt", kLookupDiskPath), "disk");
  EXPECT_EQ(Load(0, (folder_.path() + "/conf.txt").c_str(), kLookupDiskPath), "disk");
  // The archive holds this very name, but disk-only keeps the archives out of the search.
  EXPECT_EQ(Load(0, "sub\\conf.txt", kLookupDiskOnly), "<missing>");
  ArchiveFileHandle* file = nullptr;
  // The result 2 tells the caller that the file came from disk; an archive file gives 1.
  EXPECT_EQ(SFileOpenFileEx(0, "conf.txt", nullptr, kLookupDiskPath, &file, nullptr, kAnyStoredSize), 2);
  SFileCloseFile(file);
}

TEST_F(FileOpenTest, ArchiveOpensFromPathsAndReportsMissingOnes) {
  const std::string path = WriteArchive("p.uvk", WithListfile({{"a", "A"}}));
  ASSERT_TRUE(SFileSetBasePath((folder_.path() + "/").c_str()));
  const ArchiveHandle relative = Open("p.uvk");
  EXPECT_EQ(Load(relative, "a"), "A");
  const ArchiveHandle twice = Open(path);
  // Opening the same file again makes a second, independent archive with its own handle.
  EXPECT_NE(relative, twice);
  ArchiveHandle handle = 0;
  const std::string missing = folder_.path() + "/none.uvk";
  EXPECT_FALSE(SFileOpenArchive(missing.c_str(), 1, 0, &handle));
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(archive_testing::ChainHolds("SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + missing));
  // 2000 equal bytes exist as a file but hold no archive, so this open fails for its content and
  // not for a missing path.
  const std::string junk = folder_.Write("junk.uvk", std::string(2000, 'j'));
  EXPECT_FALSE(SFileOpenArchive(junk.c_str(), 1, 0, &handle));
  EXPECT_EQ(handle, 0u);
  // Found by path ignoring case; a view of it is not the archive itself.
  std::string upper = path;
  // toupper is defined only for unsigned char values and EOF, so a negative char must be cast
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ArchiveHandle found = SFileFindOpenArchive(upper.c_str(), nullptr);
  EXPECT_TRUE(found == twice || found == 0);
  // Two open archives have this path; the one opened later is returned.
  EXPECT_EQ(SFileFindOpenArchiveByPath(path.c_str()), twice);
}

// The nested archive is read from a file inside the outer one. Both that file and the outer
// archive are closed before the first read, so the nested archive must itself keep alive what its
// reads need.
TEST_F(FileOpenTest, NestedArchiveOutlivesTheOuterArchive) {
  const std::string inner =
      archive_testing::BuildArchive(
          WithListfile({{"Launcher.db", "launch"}, Compressed("big.bin", std::string(20000, 'b'))}))
          .bytes;
  const std::string outerPath = WriteArchive("media.uvk", WithListfile({{"Setup.uvk", inner}}));
  ArchiveHandle outer = 0;
  ASSERT_TRUE(SFileOpenArchive(outerPath.c_str(), 1, 0x800, &outer));
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(outer, "Setup.uvk", 0, &file));
  ArchiveHandle nested = 0;
  ASSERT_TRUE(SFileOpenArchiveFromFile(file, "Setup.uvk", 1, 0x800, &nested));
  SFileCloseFile(file);
  SFileCloseArchive(outer);
  // This handle came from a direct call and not from Open, so it is added by hand.
  opened_.push_back(nested);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(nested, "Launcher.db", &buffer, &size, 1, 0));
  // With one extra byte the buffer holds 7 bytes, the six letters and a zero, while the reported
  // size stays 6.
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size + 1), std::string("launch\0", 7));
  SFileUnloadFile(buffer);
  EXPECT_EQ(Load(nested, "big.bin"), std::string(20000, 'b'));
  EXPECT_EQ(SFileFindOpenArchive("Setup.uvk", ""), nested);
}

// A view puts its prefix before the names it is asked for: "x.txt" becomes "sub\x.txt", and the
// x.txt at the top of the parent is not taken.
TEST_F(FileOpenTest, ViewLooksNamesUpUnderItsPrefix) {
  const ArchiveHandle parent = Open(
      WriteArchive("v.uvk", WithListfile({{"sub\\x.txt", "in sub"}, {"sub\\deeper\\y.txt", "y"}, {"x.txt", "top"}})));
  ArchiveHandle view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(parent, "sub", 1, &view));
  opened_.push_back(view);
  EXPECT_EQ(Load(view, "x.txt"), "in sub");
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenFile(view, "x.txt", 0, &file));
  // The file belongs to the handle it was opened through, not to the parent whose tables hold it.
  EXPECT_EQ(SFileGetFileArchive(file), view);
  SFileCloseFile(file);
  ArchiveHandle viewOfView = 0;
  // Prefixes add up: "deeper" in a view of "sub" leads to "sub\deeper\y.txt".
  ASSERT_TRUE(SFileOpenArchiveView(view, "deeper", 1, &viewOfView));
  opened_.push_back(viewOfView);
  EXPECT_EQ(Load(viewOfView, "y.txt"), "y");
  EXPECT_TRUE(SFileArchiveHasTables(view));
  char path[1024];
  SFileGetArchiveName(view, path, sizeof path);
  // The view and its parent share one path, so the prefix tells them apart. It is given with its
  // closing backslash, though the view was opened with "sub" alone.
  EXPECT_EQ(SFileFindOpenArchive(path, "sub\\"), view);
  EXPECT_EQ(SFileFindOpenArchive(path, nullptr), parent);
}

// A folder opened as an archive has its files read from disk, so the open returns 2 even though it
// goes through an archive handle.
TEST_F(FileOpenTest, FolderArchiveOpensPlainFiles) {
  folder_.Write("plain.txt", "on disk");
  const ArchiveHandle handle = Open(folder_.path());
  ArchiveFileHandle* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(handle, "plain.txt", nullptr, 0, &file, nullptr, kAnyStoredSize), 2);
  EXPECT_EQ(ReadAll(file), "on disk");
  SFileCloseFile(file);
  EXPECT_EQ(Load(handle, "other.txt"), "<missing>");
}

TEST_F(FileOpenTest, QueriesAnswerForValidAndInvalidHandles) {
  const ArchiveHandle handle = Open(WriteArchive("q.uvk", WithListfile({{"a", "A"}, {"b", "B"}})), 1, 0x800);
  EXPECT_EQ(SFileGetSectorSize(handle), 4096u);
  EXPECT_EQ(SFileGetHeaderSize(handle), 44u);
  // Two files and the listfile make three entries.
  EXPECT_EQ(SFileGetBlockCount(handle), 3u);
  EXPECT_TRUE(SFileArchiveHasTables(handle));
  EXPECT_TRUE(SFileVerifyArchive(handle));
  // Starts at 7 so that the 0 expected below must have been written by the call.
  uint64_t offset = 7;
  EXPECT_TRUE(SFileGetArchiveOffset(handle, &offset));
  EXPECT_EQ(offset, 0u);
  const ArchiveHandle bogus = 0x0001000000000F0Full;
  // Even for a handle that names no archive the sector size is 4096, while the other queries
  // answer with 0 or false.
  EXPECT_EQ(SFileGetSectorSize(bogus), 4096u);
  EXPECT_EQ(SFileGetBlockCount(bogus), 0u);
  EXPECT_FALSE(SFileArchiveHasTables(bogus));
  EXPECT_FALSE(SFileVerifyArchive(bogus));
  EXPECT_EQ(SFileGetFormatVersion(bogus), 0);
}

// A file written into freed space has a later entry than the files behind
// it: verification takes the places in their own order, whatever the order
// of the entries, and refuses places that overlap or run past the end.
TEST_F(FileOpenTest, VerificationTakesPlacesInTheirOrderAndRefusesOverlaps) {
  struct Case {
    const char* label;
    // Edits the entries of the open archive in memory; the file on disk stays as written. Entries
    // 0, 1 and 2 belong to a, b and c, with 4 bytes each.
    std::function<void(std::vector<BlockEntry>&)> change;
    bool verified;
  } cases[] = {
      {"as written", [](std::vector<BlockEntry>&) {}, true},
      {"entries out of order, places apart", [](std::vector<BlockEntry>& b) { std::swap(b[0], b[2]); }, true},
      {"two places overlap", [](std::vector<BlockEntry>& b) { b[1].position -= 1; }, false},
      {"out of order and overlapping", [](std::vector<BlockEntry>& b) { b[0].position = b[2].position + 1; }, false},
      {"a place past the end", [](std::vector<BlockEntry>& b) { b[2].storedSize = 1u << 20; }, false},
      {"out of order, a place past the end",
       [](std::vector<BlockEntry>& b) {
         std::swap(b[0], b[1]);
         b[2].storedSize = 1u << 20;
       },
       false},
      {"a delete marker over a file",
       [](std::vector<BlockEntry>& b) {
         // A marker stores no content, so the position it carries takes up no place and may repeat
         // that of another file.
         b[1].flags |= BLOCK_DELETE_MARKER;
         b[1].position = b[0].position;
       },
       true},
      {"an empty file at 0",
       [](std::vector<BlockEntry>& b) {
         // Position 0 lies in the archive's header. With no stored bytes nothing there is covered,
         // so the entry must not count as an overlap.
         b[1].storedSize = 0;
         b[1].position = 0;
       },
       true},
  };
  for (const Case& c : cases) {
    // Opened anew for each case, so that one case's edits do not reach the next.
    const ArchiveHandle handle =
        Open(WriteArchive("v.uvk", WithListfile({{"a", "AAAA"}, {"b", "BBBB"}, {"c", "CCCC"}})), 1, 0x800);
    Archive* archive = GetArchivePtr(handle, true);
    c.change(archive->blocks);
    EXPECT_EQ(SFileVerifyArchive(handle), c.verified) << c.label;
    // The reference taken for the edit is given back before the archive is closed.
    ReleaseArchive(archive);
    SFileCloseArchive(handle);
    Forget(handle);
  }
}

TEST_F(FileOpenTest, ConcurrentReadersGetEveryByte) {
  std::vector<BuilderFile> files;
  // Length and letter both depend on the number, so f3 is 6003 times 'd': bytes from another file
  // or a short read cannot pass for the right content.
  for (int i = 0; i < 8; ++i) files.push_back(Compressed("f" + std::to_string(i), std::string(6000 + i, 'a' + i)));
  const ArchiveHandle handle = Open(WriteArchive("c.uvk", WithListfile(files)));
  std::vector<std::thread> threads;
  // One counter per thread, so the threads share no element and need no lock; the expectations
  // wait until the threads are joined.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // In the same round the four threads ask for different files: in round 7 they take 7, 0, 1
        // and 2.
        const int i = (round + t) % 8;
        const std::string name = "f" + std::to_string(i);
        // Odd rounds name the archive and even ones search from handle 0, so both ways into the
        // lookup run side by side.
        if (Load(round % 2 ? handle : 0, name.c_str()) != std::string(6000 + i, 'a' + i)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace

namespace {

// Tries the lock from a thread of its own, because the calling thread may be the holder: a
// recursive mutex would let it in again, and a plain one does not permit the attempt. The join
// comes before the result is read.
bool HeldElsewhere(Archive* archive) {
  bool free = false;
  std::thread([&] {
    free = archive->mutex.try_lock();
    if (free) archive->mutex.unlock();
  }).join();
  return !free;
}

// Acquire gives up the archive held before, so one lock object holds at most one mutex here. The
// lock tests look at the mutex itself, since the pointer alone does not show whether it is held.
TEST_F(FileOpenTest, ArchiveLockMovesToAnotherArchive) {
  const ArchiveHandle first = Open(WriteArchive("l1.uvk", WithListfile({{"a", "A"}})));
  const ArchiveHandle second = Open(WriteArchive("l2.uvk", WithListfile({{"b", "B"}})));
  Corvanta::Ulvik::ArchiveLock lock(first);
  Archive* a = lock.Get();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(HeldElsewhere(a));
  lock.Acquire(second);
  ASSERT_NE(lock.Get(), nullptr);
  EXPECT_NE(lock.Get(), a);
  EXPECT_TRUE(HeldElsewhere(lock.Get()));
  EXPECT_FALSE(HeldElsewhere(a));
  // An unknown handle leaves the lock empty, but the second archive must be let go all the same.
  lock.Acquire(0x10000000000F0Full);
  EXPECT_FALSE(lock);
  Archive* b = GetArchivePtr(second, true);
  EXPECT_FALSE(HeldElsewhere(b));
  ReleaseArchive(b);
  // After a release the lock only refers.
  lock.Release();
  lock.Acquire(first);
  ASSERT_TRUE(lock);
  // Acquire after Release still finds the archive but leaves its mutex alone, so such a lock gives
  // no protection from other threads.
  EXPECT_FALSE(HeldElsewhere(lock.Get()));
}

}  // namespace

namespace {

// "first" and "again" both have five letters, so positions and sizes are the same in both archives
// and only the content shows which file is read.
TEST_F(FileOpenTest, ReopenedArchiveFileReadsTheFileNowAtItsPath) {
  const std::string path = WriteArchive("re.uvk", WithListfile({{"a", "first"}}));
  const ArchiveHandle handle = Open(path, 1, 0x800);
  EXPECT_EQ(Load(handle, "a"), "first");
  // Same layout, other bytes of the same length: the tables loaded stay valid.
  std::remove(path.c_str());
  WriteArchive("re.uvk", WithListfile({{"a", "again"}}));
  EXPECT_EQ(Load(handle, "a"), "first");  // the old descriptor still reads the removed file
  ASSERT_TRUE(SFileReopenArchiveFile(handle));
  EXPECT_EQ(Load(handle, "a"), "again");
  // A folder has no archive file to open again, and an unknown handle has no archive, so both are
  // refused.
  EXPECT_FALSE(SFileReopenArchiveFile(Open(folder_.path())));
  EXPECT_FALSE(SFileReopenArchiveFile(0x10000000000F0Full));
}

}  // namespace
