/*
 * Opens archives built by the test fixture or written in the test and compares what comes out with
 * literal listings. Enumerate drives one enumerator from open to close and records each state with
 * its name, plus one extra call after the last, so whole walks can be compared as one value. The
 * cases cover prefixes and flags, delete markers from several sources, changes made through
 * another handle, views, incomplete name lists, small buffers, restarts and folders on disk. The
 * last tests read the user data area and the patch metadata of an archive instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "archive/api/ArchiveCreate.h"
#include "archive/api/Enumerator.h"
#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/api/UserData.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ApiFixture.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::WithListfile;
using archive_testing::BuilderFile;
using namespace Corvanta::Ulvik;

using Listing = std::vector<std::pair<int32_t, std::string>>;

// A refused open becomes a single pair with state -1, so it can be compared like a listing. A walk
// that reaches its end yields two end pairs: the one that stopped the loop and the extra call's.
Listing Enumerate(ArchiveHandle handle, const char* prefix, uint32_t flags, uint32_t size = 1025) {
  Enumerator* enumerator = nullptr;
  Listing out;
  if (!SFileOpenArchiveEnumerator(handle, prefix, flags, &enumerator)) return {{-1, "<not opened>"}};
  for (int guard = 0; guard < 100; ++guard) {
    // Non-zero filling means the zero that ends the name has to come from the enumerator.
    std::vector<char> buffer(size, 'X');
    const int32_t state = EnumeratorNext(enumerator, buffer.data(), size);
    // States from 2 up carry text; that includes kEnumerationBufferTooSmall, where it is the cut
    // name.
    out.emplace_back(state, state >= 2 ? std::string(buffer.data()) : "");
    if (state < 2 || state == kEnumerationBufferTooSmall) break;
  }
  // After the end or a too-small buffer the end stays.
  char buffer[8];
  out.emplace_back(EnumeratorNext(enumerator, buffer, sizeof buffer), "");
  SFileCloseArchiveEnumerator(enumerator);
  return out;
}

class EnumeratorTest : public ApiTest {
 protected:
  // Directories are not stored: P, P\d, P\d\e and Q exist just as parts of the file names. The
  // marker's flags make gone a deleted name, which shows only when flag 0x8 is set.
  ArchiveHandle Sample() {
    BuilderFile marker{"P\\gone", ""};
    marker.flags = 0x82000000;
    return Open(WriteArchive("e.uvk", WithListfile({{"P\\d\\e\\f", "f"}, {"P\\g", "g"}, {"Q\\h", "h"}, marker})));
  }
};

// Flag 0x6 asks for files and directories, 0x7 adds recursion and 0xE adds deleted names to 0x6.
// P/ and p list the same as P because the prefix is converted and compared without regard to case.
TEST_F(EnumeratorTest, ListsFilesAndDirectoriesUnderThePrefix) {
  const ArchiveHandle handle = Sample();
  struct Case {
    const char* prefix;
    uint32_t flags;
    Listing expected;
  } cases[] = {
      {"P", 0x6, {{3, "d"}, {2, "g"}, {0, ""}, {0, ""}}},
      {"P/", 0x6, {{3, "d"}, {2, "g"}, {0, ""}, {0, ""}}},
      {"p", 0x2, {{2, "g"}, {0, ""}, {0, ""}}},
      {"P", 0x7, {{3, "d"}, {3, "d\\e"}, {2, "d\\e\\f"}, {2, "g"}, {0, ""}, {0, ""}}},
      {"P", 0x2, {{2, "g"}, {0, ""}, {0, ""}}},
      {"P", 0x4, {{3, "d"}, {0, ""}, {0, ""}}},
      {"P", 0xE, {{3, "d"}, {2, "g"}, {4, "gone"}, {0, ""}, {0, ""}}},
      {"", 0x6, {{3, "P"}, {3, "Q"}, {0, ""}, {0, ""}}},
      {"", 0x3, {{2, "P\\d\\e\\f"}, {2, "P\\g"}, {2, "Q\\h"}, {0, ""}, {0, ""}}},
      {"Quillhaven", 0x6, {{0, ""}, {0, ""}}},
  };
  // Each case opens its own enumerator on the shared handle. The unknown prefix still opens: it
  // matches nothing and the walk ends at once.
  for (const Case& c : cases) EXPECT_EQ(Enumerate(handle, c.prefix, c.flags), c.expected) << c.prefix << " " << c.flags;
}

// Whether a listed name is a delete marker is told the same wherever the
// marker came from: the tables read from disk (classic or bit-packed), or a
// marker made in the session, before the enumeration or while it runs.
TEST_F(EnumeratorTest, ADeleteMarkerIsListedAsDeletedWhereverItCameFrom) {
  enum class From { kClassicTables, kBitPackedTables, kSessionBefore, kSessionDuring };
  const Listing filesOnly = {{2, "kept"}, {0, ""}, {0, ""}};
  // Names read with classic tables are listed in name order; those read
  // through the bit-packed table and those made in the session in the
  // order they were listed.
  const Listing filesAndDeleted = {{2, "kept"}, {4, "gone"}, {0, ""}, {0, ""}};
  const Listing filesAndDeletedSorted = {{4, "gone"}, {2, "kept"}, {0, ""}, {0, ""}};
  const Listing deletedOnly = {{4, "gone"}, {0, ""}, {0, ""}};
  struct Case {
    From from;
    uint32_t flags;
    const Listing& expected;
  } cases[] = {
      {From::kClassicTables, 0x2, filesOnly},       {From::kClassicTables, 0xA, filesAndDeletedSorted},
      {From::kBitPackedTables, 0x2, filesOnly},     {From::kBitPackedTables, 0xA, filesAndDeleted},
      {From::kSessionBefore, 0x2, filesOnly},       {From::kSessionBefore, 0xA, filesAndDeleted},
      {From::kSessionBefore, 0xC, deletedOnly},     {From::kSessionDuring, 0x2, filesOnly},
      {From::kSessionDuring, 0xA, filesAndDeleted},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    SCOPED_TRACE(c.flags);
    const std::string name = "w" + std::to_string(made++) + ".uvk";
    ArchiveHandle handle = 0;
    if (c.from == From::kClassicTables || c.from == From::kBitPackedTables) {
      BuilderFile marker{"gone", ""};
      marker.flags = 0x82000000;
      archive_testing::ArchiveLayout layout = WithListfile({{"kept", "k"}, marker});
      if (c.from == From::kBitPackedTables) {
        layout.version = 3;
        layout.hetBet = true;
      }
      handle = Open(WriteArchive(name, layout), 1, c.from == From::kBitPackedTables ? 0xC00 : 0);
    } else {
      ASSERT_TRUE(SFileCreateArchiveFile((folder_.path() + "/" + name).c_str(), 1, 0, &handle, nullptr));
      opened_.push_back(handle);
      ArchiveFileHandle* file = nullptr;
      uint32_t written = 0;
      ASSERT_TRUE(SFileCreateFile(handle, "kept", 1, 0, &file));
      ASSERT_TRUE(SFileWriteFile(file, "k", 1, &written));
      ASSERT_TRUE(SFileCloseFile(file));
      if (c.from == From::kSessionBefore) {
        ASSERT_TRUE(SFileCreateDeleteMarker(handle, "gone"));
      }
    }
    // A marker that is already there can be tested with Enumerate; the one made during the walk
    // needs the calls spelled out, because it goes between two of them.
    if (c.from != From::kSessionDuring) {
      EXPECT_EQ(Enumerate(handle, nullptr, c.flags), c.expected);
      continue;
    }
    // The marker is made after the first name is listed; the list takes it in.
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(handle, nullptr, c.flags, &enumerator));
    char buffer[64];
    Listing listed;
    int32_t state = EnumeratorNext(enumerator, buffer, sizeof buffer);
    listed.emplace_back(state, state >= 2 ? buffer : "");
    // The archive held no marker when the walk started, so the walker took names as files without
    // looking them up. It has to notice this store, or it would list gone as a file.
    EXPECT_TRUE(SFileCreateDeleteMarker(handle, "gone"));
    for (int guard = 0; state >= 2 && guard < 10; ++guard) {
      state = EnumeratorNext(enumerator, buffer, sizeof buffer);
      listed.emplace_back(state, state >= 2 ? buffer : "");
    }
    // The extra call after the end that Enumerate makes too, so both ways share the expected
    // listings.
    listed.emplace_back(EnumeratorNext(enumerator, buffer, sizeof buffer), "");
    SFileCloseArchiveEnumerator(enumerator);
    EXPECT_EQ(listed, c.expected);
  }
}

// The names a handle lists, in name order (a session adds and drops names
// in place, out of order).
std::vector<std::string> NamesListed(ArchiveHandle handle) {
  std::vector<std::string> names;
  for (const auto& [state, name] : Enumerate(handle, nullptr, 0x3))
    if (state == kEnumeratedFile) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Stops at the first step that fails. The size declared at creation is that of the content, so one
// write completes the file.
bool PutFile(ArchiveHandle handle, const char* name, const std::string& content, uint32_t flags = 0) {
  ArchiveFileHandle* file = nullptr;
  uint32_t written = 0;
  const auto size = static_cast<uint32_t>(content.size());
  return SFileCreateFile(handle, name, size, flags, &file) && SFileWriteFile(file, content.data(), size, &written) &&
         SFileCloseFile(file);
}

// Verifying and enumerating keep the name list for the next use: what a
// handle changes shows in its next listing, while a handle opened before
// another one wrote lists what its own tables hold, also after a reopen of
// the file, and the next open lists the write.
TEST_F(EnumeratorTest, AKeptNameListFollowsTheChangesOfItsOwnArchiveOnly) {
  const std::string path = folder_.path() + "/kept.uvk";
  ArchiveHandle made = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &made, nullptr));
  ASSERT_TRUE(PutFile(made, "a", "old a"));
  ASSERT_TRUE(PutFile(made, "b", "old b"));
  ASSERT_TRUE(SFileCloseArchive(made));
  using Names = std::vector<std::string>;
  const ArchiveHandle reader = Open(path);
  // Verifying loads the name list first, so the listing after it runs on the kept one.
  EXPECT_TRUE(SFileVerifyArchive(reader));
  EXPECT_EQ(NamesListed(reader), (Names{"a", "b"}));

  const ArchiveHandle writer = Open(path, 1, 0x10);
  EXPECT_TRUE(SFileVerifyArchive(writer));
  EXPECT_EQ(NamesListed(writer), (Names{"a", "b"}));
  ASSERT_TRUE(PutFile(writer, "c", "new c"));
  EXPECT_EQ(NamesListed(writer), (Names{"a", "b", "c"}));
  // 1 means the file was taken out of an archive; 2 would stand for a file on disk.
  ASSERT_EQ(SFileRemoveFile(writer, "a", 0), 1);
  EXPECT_EQ(NamesListed(writer), (Names{"b", "c"}));
  // Old and new b share the name while the new one is written; the listing shows b once because
  // closing removes the old entry.
  ASSERT_TRUE(PutFile(writer, "b", "new b", kCreateReplace));
  EXPECT_EQ(NamesListed(writer), (Names{"b", "c"}));
  ASSERT_TRUE(SFileCloseArchive(writer));
  Forget(writer);

  ASSERT_TRUE(SFileReopenArchiveFile(reader));
  EXPECT_EQ(NamesListed(reader), (Names{"a", "b"}));
  const ArchiveHandle after = Open(path);
  EXPECT_TRUE(SFileVerifyArchive(after));
  EXPECT_EQ(NamesListed(after), (Names{"b", "c"}));
  void* buffer = nullptr;
  uint32_t size = 0;
  // A listing cannot tell the two versions of b apart, so the content is read as well.
  ASSERT_TRUE(SFileLoadFile(after, "b", &buffer, &size, 0, 0));
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "new b");
  SFileUnloadFile(buffer);
}

TEST_F(EnumeratorTest, TooSmallBufferEndsTheEnumeration) {
  const ArchiveHandle handle = Open(WriteArchive("s.uvk", WithListfile({{"abcd", "x"}, {"zz", "y"}})));
  // Three characters and the zero fill the 4 bytes, so abcd comes back cut with state 6. zz would
  // have fitted, but the walk is over.
  const Listing expected = {{6, "abc"}, {0, ""}};
  EXPECT_EQ(Enumerate(handle, nullptr, 0x2, 4), expected);
}

TEST_F(EnumeratorTest, NeitherFilesNorDirectoriesIsRefused) {
  const ArchiveHandle handle = Sample();
  Enumerator* enumerator = nullptr;
  EXPECT_FALSE(SFileOpenArchiveEnumerator(handle, "P", 0x1, &enumerator));
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(archive_testing::ChainHolds("SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER"));
  EXPECT_FALSE(SFileOpenArchiveEnumerator(0x10000000000F0Full, "P", 0x2, &enumerator));
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_HANDLE);
}

TEST_F(EnumeratorTest, ViewEnumeratesItsParentUnderItsPrefix) {
  const ArchiveHandle handle = Sample();
  ArchiveHandle view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(handle, "P", 1, &view));
  opened_.push_back(view);
  // The view adds its P to d\e, the parent is walked under P\d\e, and names are given relative to
  // that: f, not e\f or d\e\f.
  const Listing expected = {{2, "f"}, {0, ""}, {0, ""}};
  EXPECT_EQ(Enumerate(view, "d\\e", 0x2), expected);
}

TEST_F(EnumeratorTest, IncompleteNameListRefusesPlainOpensAndEndsWithOneInBlockOrder) {
  const std::vector<std::string> listed = {"b", "a"};
  // The listfile leaves out c, so one block has no name and the list is incomplete.
  const ArchiveHandle handle = Open(WriteArchive("i.uvk", WithListfile({{"b", "1"}, {"a", "2"}, {"c", "3"}}, &listed)));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Enumerate(handle, nullptr, 0x2), (Listing{{-1, "<not opened>"}}));
  // b comes before a because it was stored first, and the walk ends with 1 where a complete list
  // gives 0.
  const Listing blockOrder = {{2, "b"}, {2, "a"}, {1, ""}, {1, ""}};
  EXPECT_EQ(Enumerate(handle, nullptr, 0x12), blockOrder);
  testing::internal::GetCapturedStderr();
}

TEST_F(EnumeratorTest, RestartRewindsWithANewPrefix) {
  const ArchiveHandle handle = Sample();
  Enumerator* enumerator = nullptr;
  ASSERT_TRUE(SFileOpenArchiveEnumerator(handle, "P", 0x2, &enumerator));
  char buffer[64];
  EXPECT_EQ(EnumeratorNext(enumerator, buffer, sizeof buffer), kEnumeratedFile);
  EXPECT_STREQ(buffer, "g");
  ASSERT_TRUE(SFileRestartEnumerator(enumerator, "Q"));
  EXPECT_EQ(EnumeratorNext(enumerator, buffer, sizeof buffer), kEnumeratedFile);
  EXPECT_STREQ(buffer, "h");
  EXPECT_EQ(EnumeratorNext(enumerator, buffer, sizeof buffer), kEnumerationEnd);
  SFileCloseArchiveEnumerator(enumerator);
}

TEST_F(EnumeratorTest, FolderArchiveListsItsFolder) {
  mkdir((folder_.path() + "/top").c_str(), 0700);
  mkdir((folder_.path() + "/top/Quillhaven").c_str(), 0700);
  mkdir((folder_.path() + "/top/Quillhaven/inner").c_str(), 0700);
  folder_.Write("top/Quillhaven/a.txt", "a");
  folder_.Write("top/Quillhaven/inner/b.txt", "b");
  const ArchiveHandle handle = Open(folder_.path() + "/top");
  const Listing flat = {{2, "a.txt"}, {3, "inner"}, {0, ""}, {0, ""}};
  EXPECT_EQ(Enumerate(handle, "Quillhaven", 0x6), flat);
  // inner itself is not asked for but is still entered, and its file follows those of the folder
  // above.
  const Listing deep = {{2, "a.txt"}, {2, "inner\\b.txt"}, {0, ""}, {0, ""}};
  EXPECT_EQ(Enumerate(handle, "Quillhaven", 0x3), deep);
  // Unlike an unknown prefix in an archive file, a missing folder fails the open.
  EXPECT_EQ(Enumerate(handle, "missing", 0x6), (Listing{{-1, "<not opened>"}}));
  EXPECT_FALSE(SFileRestartEnumerator(nullptr, "x"));
}

class UserDataTest : public ApiTest {};

TEST_F(UserDataTest, UserDataAreaOpensAsAFile) {
  auto layout = WithListfile({{"a", "A"}});
  layout.userDataMarker = true;
  // 12 and 500 characters make 512 bytes, which have to come back whole.
  layout.userData = "caller bytes" + std::string(500, '.');
  const ArchiveHandle handle = Open(WriteArchive("u.uvk", layout));
  ArchiveFileHandle* file = nullptr;
  ASSERT_TRUE(SFileOpenArchiveUserData(handle, &file));
  std::string read(layout.userData.size(), '\0');
  uint32_t count = 0;
  ASSERT_TRUE(SFileReadFile(file, read.data(), static_cast<uint32_t>(read.size()), &count));
  EXPECT_EQ(read, layout.userData);
  SFileCloseFile(file);
  const ArchiveHandle plain = Open(WriteArchive("plain.uvk", WithListfile({{"a", "A"}})));
  EXPECT_FALSE(SFileOpenArchiveUserData(plain, &file));
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(archive_testing::ChainHolds("SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND"));
}

TEST_F(UserDataTest, PatchMetadataEndsWithAZeroByte) {
  struct Case {
    std::string content;
  } cases[] = {{"0123456789"}, {std::string(5000, 'm')}};
  int made = 0;
  for (const Case& c : cases) {
    auto layout = WithListfile({{"a", "A"}});
    layout.files.push_back({"(patch_metadata)", c.content});
    const ArchiveHandle handle = Open(WriteArchive("m" + std::to_string(made++) + ".uvk", layout));
    PatchMetadataBuffer metadata;
    ASSERT_TRUE(SFileGetPatchMetadata(handle, &metadata));
    // The buffer is one byte longer than the stored file, 11 for 10 and 5001 for 5000, and the
    // last byte is the zero.
    ASSERT_EQ(metadata.length(), c.content.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(metadata.data()), c.content.size()), c.content);
    EXPECT_EQ(metadata.data()[c.content.size()], 0);
  }
  PatchMetadataBuffer none;
  EXPECT_FALSE(SFileGetPatchMetadata(Open(WriteArchive("none.uvk", WithListfile({{"a", "A"}}))), &none));
}

}  // namespace
