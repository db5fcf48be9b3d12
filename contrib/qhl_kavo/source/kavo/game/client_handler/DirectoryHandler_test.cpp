/*
 * Tests a handler that keeps each key as a file below a base folder, checking both what a query
 * answers and what is then on disk. Tests built on the fixture get a new temporary folder and a
 * handler over it, send queries through Ask, and look at the result with stat, readdir and plain
 * file reads rather than by asking the handler again. Most tests walk a table of cases, and where
 * a case changes the file it is put back before the next one. Creation and path checking are
 * tested without the fixture, and the full disk is set up in a forked child so that its mount
 * stays out of the test process.
 */
#include "kavo/client_handler/DirectoryHandler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// Byte i is seed + 17 * i cut to 8 bits: seed 1 gives 1, 18, 35 and so on up to 1 + 255, which
// wraps to 0. The first byte is the seed itself, so different seeds give different keys. The size
// must not exceed Key::kMaxSize, the length of the local array.
Key MakeKey(uint8_t seed, size_t size = 16) {
  uint8_t bytes[Key::kMaxSize];
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 17 * i);
  return Key(bytes, size);
}

using test::Ask;

class DirectoryHandlerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use handler_
  // without checking it again.
  void SetUp() override {
    DirectoryHandler::Parameters p;
    p.path = dir_.path().c_str();
    // Starts as a failure so that the check for E_SUCCESS below proves the create call wrote the
    // result.
    Error error = E_FAILURE;
    handler_ = Corvanta::Lock::RefPtr<DirectoryHandler>::Adopt(CreateDirectoryHandler(p, &error));
    ASSERT_TRUE(handler_);
    ASSERT_EQ(error, E_SUCCESS);
  }

  // Where the handler keeps the key: "xx/yy/<hex>" below the folder.
  std::string FileOf(const Key& key) const {
    // A 16-byte key needs 6 characters for the two folder levels, 32 hex digits and the
    // terminator, 39 in all, so 64 is enough for the keys MakeKey gives by default.
    char rel[64];
    key.ToCdnPath(rel, sizeof rel);
    return dir_.path() + "/" + rel;
  }
  bool Exists(const Key& key) const {
    struct stat st;
    return ::stat(FileOf(key).c_str(), &st) == 0;
  }
  // ReadFile is given a path relative to the folder, so the folder's name and the slash after it
  // are cut off again.
  std::string Content(const Key& key) const { return dir_.ReadFile(FileOf(key).substr(dir_.path().size() + 1)); }
  // Creates the file and fills it in one query; the span covers the whole size, so no zero padding
  // remains. Tests also call it on a key that already has a file, to reset the content. The 0 is
  // the flags argument, and the last argument is the size to allocate.
  void Put(const Key& key, const std::string& text) {
    ASSERT_EQ(Ask(*handler_, QA_ALLOC_KEY | QA_WRITE_DATA, key, {0, text.size()}, const_cast<char*>(text.data()), 0,
                  text.size())
                  .error,
              E_SUCCESS);
  }
  // Names in the key's folder other than the key's own file: leftovers.
  std::vector<std::string> Strays(const Key& key) const {
    // Only the key's own folder is listed, not the tree above it. A folder that can't be opened
    // gives an empty list, which suits refused allocations, where it need not exist.
    std::string file = FileOf(key);
    std::string folder = file.substr(0, file.rfind('/'));
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && folder + "/" + name != file) names.push_back(name);
      }
      ::closedir(d);
    }
    return names;
  }

  // Members are destroyed in reverse order, so the handler goes before the folder it works in.
  test::TempDir dir_;
  Corvanta::Lock::RefPtr<DirectoryHandler> handler_;
};

TEST(DirectoryHandlerCreateTest, BasePathsThatAreRefused) {
  test::TempDir dir;
  dir.WriteFile("plain", "x");
  std::string tooLong(1100, 'a');
  std::string regular = dir / "plain";
  std::string missing = dir / "missing";
  // Four of the rows answer the same E_INVALID_PATH, so the logged text is what tells which check
  // refused the path. A null text means the log is not looked at.
  struct Case {
    const char* name;
    const char* path;
    bool allowParent;
    Error error;
    const char* logged;
  };
  const Case cases[] = {
      {"null path", nullptr, false, E_INVALID_ARGUMENT, nullptr},
      {"too long", tooLong.c_str(), false, E_INVALID_PATH, "base path too long"},
      {"climbs above its start", "../x", false, E_INVALID_PATH, "malformed path"},
      {"missing", missing.c_str(), false, E_INVALID_PATH, "failed to access base path"},
      {"a regular file", regular.c_str(), false, E_INVALID_PATH, "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture for each row, so that a message from an earlier row can't satisfy a later one.
    test::LogCapture log;
    DirectoryHandler::Parameters p;
    p.path = c.path;
    p.allowParentPrefix = c.allowParent;
    // Starts as success, the opposite of SetUp, so that a refusal which forgot to write the error
    // would show.
    Error error = E_SUCCESS;
    EXPECT_EQ(CreateDirectoryHandler(p, &error), nullptr);
    EXPECT_EQ(error, c.error);
    if (c.logged) {
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "DirectoryHandler", c.logged)) << log.All();
    }
  }
  // A base path with redundant parts is kept normalised.
  std::string messy = dir.path() + "//./";
  // The path ends in "//./", which has to vanish for BasePath to equal the plain folder name.
  // Passing nullptr for the error also shows that this argument is optional.
  DirectoryHandler::Parameters p;
  p.path = messy.c_str();
  auto h = Corvanta::Lock::RefPtr<DirectoryHandler>::Adopt(CreateDirectoryHandler(p, nullptr));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->BasePath(), dir.path());
}

// The check works on text and length alone, so no folder or handler is needed. The path is kept as
// std::string because the NUL row needs its length of 6 stated: as a C string it would end after
// "ab/c" and pass as an ordinary path.
TEST(DirectoryHandlerCreateTest, RelativePathsThatStayInside) {
  struct Case {
    const char* name;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"plain key path", "ab/cd/abcdef", true},
      {"single name", "abc", true},
      {"absolute", "/etc/passwd", false},
      {"parent component", "ab/../../x", false},
      {"parent at the end", "ab/..", false},
      {"dot component", "ab/./x", false},
      {"empty component", "ab//x", false},
      {"trailing separator", "ab/cd/", false},
      {"backslash parent", "ab\\..\\x", false},
      {"embedded NUL", std::string("ab/c\0d", 6), false},
      {"empty", "", false},
      {"dots inside a name are fine", "a..b/c.d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirectoryHandler::IsContainedRelativePath(c.path.data(), c.path.size()), c.ok);
  }
}

// The last two rows use the same missing key, so their error shows that an unsupported kind is
// reported as such and not as E_NOT_FOUND.
TEST_F(DirectoryHandlerTest, MissingFilesAndUnsupportedKinds) {
  Key key = MakeKey(1);
  char out[4];
  struct Case {
    const char* name;
    uint32_t kind;
    FileSpan span;
    void* data;
    Error error;
  };
  const Case cases[] = {
      {"read", QA_READ_DATA, kWholeKeySpan, out, E_NOT_FOUND},
      {"size", QA_READ_MAXSIZE, {}, nullptr, E_NOT_FOUND},
      {"read without a buffer", QA_READ_DATA, {0, 4}, nullptr, E_NOT_FOUND},
      {"write", QA_WRITE_DATA, {0, 4}, out, E_NOT_FOUND},
      {"no kind", 0, {}, nullptr, E_UNSUPPORTED_QUERY_TYPE},
      {"unknown kind", 0x40, {}, nullptr, E_UNSUPPORTED_QUERY_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResult r = Ask(*handler_, c.kind, key, c.span, c.data);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.size, 0u);
  }
  // A write without QA_ALLOC_KEY must not create the file as a side effect.
  EXPECT_FALSE(Exists(key));
}

// Bytes that the write span doesn't cover read as zeros: size 10 with span {4, 3} gives four
// zeros, "abc" and three zeros. A span that ends after the size is refused, as 2 + 3 = 5 is more
// than 4, and no file may appear. The s suffix keeps the zeros in the expected strings, which a
// plain literal would end at.
TEST_F(DirectoryHandlerTest, AllocationMaterialisesTheFile) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint64_t size;
    FileSpan span;
    const char* data;
    Error error;
    std::string content;  // expected file, or empty with `exists` false
    bool exists;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"size 0 is an empty file", QA_ALLOC_KEY, 0, {}, nullptr, E_SUCCESS, "", true},
      {"size 5 without data is zeros", QA_ALLOC_KEY, 5, {}, nullptr, E_SUCCESS, std::string(5, '\0'), true},
      {"data in the middle", QA_ALLOC_KEY | QA_WRITE_DATA, 10, {4, 3}, "abc", E_SUCCESS, "\0\0\0\0abc\0\0\0"s, true},
      {"data at both ends", QA_ALLOC_KEY | QA_WRITE_DATA, 3, {0, 3}, "xyz", E_SUCCESS, "xyz", true},
      {"write span without data",
       QA_ALLOC_KEY | QA_WRITE_DATA,
       4,
       {1, 2},
       nullptr,
       E_SUCCESS,
       std::string(4, '\0'),
       true},
      {"write span past the size", QA_ALLOC_KEY | QA_WRITE_DATA, 4, {2, 3}, "abc", E_INVALID_ARGUMENT, "", false},
      {"4 GiB or more", QA_ALLOC_KEY, uint64_t{1} << 32, {}, nullptr, E_INVALID_ARGUMENT, "", false},
  };
  uint8_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row takes a new key, so a file made by an earlier row can't pass for the result of this
    // one.
    Key key = MakeKey(seed++);
    QueryResult r = Ask(*handler_, c.kind, key, c.span, const_cast<char*>(c.data), 0, c.size);
    EXPECT_EQ(r.error, c.error);
    // The byte count stays 0 even where data was written; in these tests only reads report bytes.
    EXPECT_EQ(r.bytes, 0u);
    ASSERT_EQ(Exists(key), c.exists);
    if (c.exists) {
      EXPECT_EQ(Content(key), c.content);
    }
    EXPECT_TRUE(Strays(key).empty());
  }
}

// A write into an existing file may not make it longer: span {7, 3} ends exactly at 10 and passes,
// {8, 4} would end at 12 and is refused whole rather than cut. An offset of 2^32 would become 0 if
// it were cut to 32 bits, and {0, 1} would fit, so that row proves the full value is checked.
TEST_F(DirectoryHandlerTest, WritesStayInsideTheFile) {
  Key key = MakeKey(2);
  Put(key, "0123456789");
  struct Case {
    const char* name;
    FileSpan span;
    Error error;
    std::string after;
  };
  const Case cases[] = {
      {"inside", {2, 3}, E_SUCCESS, "01abc56789"},
      {"up to the end", {7, 3}, E_SUCCESS, "0123456abc"},
      {"past the end changes nothing", {8, 4}, E_INVALID_ARGUMENT, "0123456789"},
      {"offset beyond 32 bits", {uint64_t{1} << 32, 1}, E_INVALID_ARGUMENT, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(key, "0123456789");
    char data[] = "abcd";
    EXPECT_EQ(Ask(*handler_, QA_WRITE_DATA, key, c.span, data).error, c.error);
    EXPECT_EQ(Content(key), c.after);
  }
}

// Reads, unlike writes, are cut at the end of the file: {8, 10} on 10 bytes gives 2, and {20, 10}
// gives 0 and still succeeds. The size field carries the full length of 10 in each successful row,
// whatever part was asked for.
TEST_F(DirectoryHandlerTest, ReadsAndSizes) {
  Key key = MakeKey(3);
  Put(key, "0123456789");
  struct Case {
    const char* name;
    uint32_t kind;
    FileSpan span;
    bool buffer;
    Error error;
    uint64_t bytes;
    uint64_t size;
  };
  const Case cases[] = {
      {"whole file reports its length twice", QA_READ_DATA, kWholeKeySpan, true, E_SUCCESS, 10, 10},
      {"inside", QA_READ_DATA, {3, 4}, true, E_SUCCESS, 4, 10},
      {"cut at the end", QA_READ_DATA, {8, 10}, true, E_SUCCESS, 2, 10},
      {"beyond the end", QA_READ_DATA, {20, 10}, true, E_SUCCESS, 0, 10},
      {"to the end from an offset is refused", QA_READ_DATA, {2, kSpanToEnd}, true, E_INVALID_ARGUMENT, 0, 0},
      {"no buffer answers as a size query", QA_READ_DATA, {8, 10}, false, E_SUCCESS, 2, 10},
      {"size", QA_READ_MAXSIZE, {}, false, E_SUCCESS, 0, 10},
      {"size and read", QA_READ_MAXSIZE | QA_READ_DATA, {0, 3}, true, E_SUCCESS, 3, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than the 10-byte file, so the whole-key read fits as well.
    char out[16] = {};
    QueryResult r = Ask(*handler_, c.kind, key, c.span, c.buffer ? out : nullptr);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.size, c.size);
    // Rows with no bytes are left out because substr throws when the offset, such as 20, lies
    // beyond the 10 characters.
    if (c.buffer && c.bytes) {
      EXPECT_EQ(std::string(out, c.bytes), std::string("0123456789").substr(c.span.offset, c.bytes));
    }
  }
}

// A delete is a QA_WRITE_DATA query that carries both flags; with QF_DELETE_KEY alone it remains a
// normal write. The span acts as a check on the length: it must be the whole key or start at 0 and
// match the 10 bytes exactly, otherwise the file stays.
TEST_F(DirectoryHandlerTest, DeleteRequests) {
  const uint32_t del = QF_DELETE_KEY | QF_NOT_RESIDENT;
  struct Case {
    const char* name;
    FileSpan span;
    uint32_t flags;
    Error error;
    bool remains;
  };
  const Case cases[] = {
      {"whole key whatever its length", kWholeKeySpan, del, E_SUCCESS, false},
      {"matching length", {0, 10}, del, E_SUCCESS, false},
      {"wrong length", {0, 9}, del, E_INVALID_ARGUMENT, true},
      {"offset other than 0", {1, 9}, del, E_INVALID_ARGUMENT, true},
      {"delete flag alone is a write", {0, 1}, QF_DELETE_KEY, E_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key = MakeKey(4);
    // The rows share one key, and a successful delete removes its file, so it is written again
    // each time.
    Put(key, "0123456789");
    char data[] = "z";
    EXPECT_EQ(Ask(*handler_, QA_WRITE_DATA, key, c.span, data, c.flags).error, c.error);
    EXPECT_EQ(Exists(key), c.remains);
  }
  // Without a file there is no length to compare, so both forms of the span answer E_NOT_FOUND.
  Key gone = MakeKey(5);
  EXPECT_EQ(Ask(*handler_, QA_WRITE_DATA, gone, {0, 3}, nullptr, del).error, E_NOT_FOUND);
  EXPECT_EQ(Ask(*handler_, QA_WRITE_DATA, gone, kWholeKeySpan, nullptr, del).error, E_NOT_FOUND);
}

TEST_F(DirectoryHandlerTest, KeysThatNameNoFileAreRefused) {
  test::LogCapture log;
  // The empty key would name the folder "00/00" itself.
  EXPECT_EQ(Ask(*handler_, QA_ALLOC_KEY, Key(), {}, nullptr, 0, 4).error, E_INVALID_PATH);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "DirectoryHandler", "file path too long for key"));
  // The refusal must come before any folder is made for the key.
  struct stat st;
  EXPECT_NE(::stat((dir_.path() + "/00/00").c_str(), &st), 0);
}

// Six threads replace the same file 20 times each. Every thread writes 4096 copies of its own
// letter, so a file mixed from two writers would hold more than one letter, and a half-written one
// would be too short.
TEST_F(DirectoryHandlerTest, ConcurrentAllocationsOfOneKeyLeaveOneWholeFile) {
  Key key = MakeKey(6);
  std::vector<std::thread> threads;
  // The start value marks a thread that has stored no result. Each thread writes only its own
  // element and the vector is not resized, so no lock is needed; the results are read after the
  // joins.
  std::vector<int> errors(6, -100);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::string text(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) {
        QueryResult r =
            Ask(*handler_, QA_ALLOC_KEY | QA_WRITE_DATA, key, {0, text.size()}, text.data(), 0, text.size());
        if (r.error != E_SUCCESS) {
          errors[t] = r.error;
          return;
        }
      }
      errors[t] = E_SUCCESS;
    });
  }
  for (auto& t : threads) t.join();
  for (int e : errors) EXPECT_EQ(e, E_SUCCESS);
  std::string content = Content(key);
  // Has to be fatal, since the next check reads content[0].
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_TRUE(Strays(key).empty());
}

// A key whose file is a folder: every system failure other than a missing
// file or a full disk is an I/O error.
TEST_F(DirectoryHandlerTest, OtherSystemFailuresAreIoErrors) {
  // With a folder in the file's place, each kind fails at a different step, as the logged texts
  // show: Linux opens a folder for reading but fails the read, refuses to open it for writing, and
  // won't rename a file over it.
  Key key = MakeKey(9);
  ASSERT_TRUE(std::filesystem::create_directories(FileOf(key)));
  char out[4] = {};
  struct Case {
    const char* name;
    uint32_t kind;
    void* data;
    const char* logged;
  };
  const Case cases[] = {
      {"read", QA_READ_DATA, out, "read() failed in QA_READ_DATA query"},
      {"write", QA_WRITE_DATA, out, "failed to open file"},
      {"replace", QA_ALLOC_KEY | QA_WRITE_DATA, out, "failed to rename background file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    EXPECT_EQ(Ask(*handler_, c.kind, key, {0, 4}, c.data, 0, 4).error, E_IO_ERROR);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "DirectoryHandler", c.logged)) << log.All();
  }
  EXPECT_TRUE(Strays(key).empty()) << "the temporary file is gone";
}

// A full disk answers E_DISK_FULL and leaves neither the key's file nor a
// temporary one; a smaller file still fits afterwards.
TEST(DirectoryHandlerDiskTest, AFullDiskIsReportedAndLeavesNothingBehind) {
  test::TempDir dir;
  // The child leaves through _exit, so it doesn't run the destructors and exit handlers it shares
  // with the parent, such as that of dir. Its exit code is its only report, and the parent
  // explains the codes below.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A private mount namespace: the small file system vanishes with the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      // Unsharing and mounting need privileges that a test machine may not give; the parent turns
      // this code into a skip rather than a failure.
      _exit(77);
    }
    DirectoryHandler::Parameters p;
    p.path = dir.path().c_str();
    auto h = Corvanta::Lock::RefPtr<DirectoryHandler>::Adopt(CreateDirectoryHandler(p, nullptr));
    if (!h) _exit(3);
    // 256 KiB can't fit into the 64 KiB file system, while 1000 bytes easily can.
    std::string big(256 << 10, 'b'), small(1000, 's');
    if (Ask(*h, QA_ALLOC_KEY | QA_WRITE_DATA, MakeKey(1), {0, big.size()}, big.data(), 0, big.size()).error !=
        E_DISK_FULL)
      _exit(1);
    // Only regular files count as leftovers; folders made on the way to the key's file may stay.
    std::string leftovers;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) leftovers += e.path().string();
    if (!leftovers.empty()) _exit(2);
    // Also notices space held by a file that was deleted but is still open, which the walk above
    // can't see.
    if (Ask(*h, QA_ALLOC_KEY | QA_WRITE_DATA, MakeKey(2), {0, small.size()}, small.data(), 0, small.size()).error !=
        E_SUCCESS)
      _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a small tmpfs was refused here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no E_DISK_FULL, 2: files left behind, 4: a small file no longer fits";
}

// Copies two entries from memory to disk through the same handler the other tests use. The entry
// of length 0 must become an empty file, not be left out, so its existence is checked separately
// from its content.
TEST_F(DirectoryHandlerTest, MemoryStoreCopiedToDisk) {
  MemoryHandler::Parameters p;
  auto memory = Corvanta::Lock::RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler(p));
  ASSERT_TRUE(memory->Put(MakeKey(7), "first", 5));
  ASSERT_TRUE(memory->Put(MakeKey(8), "", 0));
  ASSERT_EQ(MemoryHandler::StoreAll(memory.Get(), handler_.Get()), E_SUCCESS);
  EXPECT_EQ(Content(MakeKey(7)), "first");
  EXPECT_TRUE(Exists(MakeKey(8)));
  EXPECT_EQ(Content(MakeKey(8)), "");
}

}  // namespace
}  // namespace kavo
