/*
 * Exercises the memory and file buffer handlers through the same Query interface, checking error
 * code, byte count and size together. The memory tests cover clipping at the buffer's end. The
 * file tests work on real files in a temporary folder and follow a handler through opening on
 * first use, short writes, renaming, copying and deletion. The last two plant symbolic links and
 * check that no bytes reach a second folder outside the handler's own.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/FileBufferHandler.h"
#include "kavo/MemoryBufferHandler.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

std::unique_ptr<uint8_t[]> Filled(size_t size, uint8_t value) {
  auto data = std::make_unique<uint8_t[]>(size);
  std::memset(data.get(), value, size);
  return data;
}

QueryParams Query(uint32_t kind, FileSpan span, void* data) {
  QueryParams q;
  q.kind = kind;
  q.span = span;
  q.data = data;
  return q;
}

TEST(MemoryBufferHandlerTest, SpansAreClippedToTheBufferAndClippedWritesSaySo) {
  struct Case {
    const char* name;
    uint32_t kind;
    FileSpan span;
    int error;
    uint64_t bytes;
    uint64_t size;
  };
  // The buffer holds 100 bytes, so a span of 20 at offset 90 has room for 10. A write cut this way
  // reports E_DISK_FULL, while a read cut at the same place is a success.
  const Case cases[] = {
      {"write inside", QA_WRITE_DATA, {10, 20}, E_SUCCESS, 20, 100},
      {"write past the end stores what fits", QA_WRITE_DATA, {90, 20}, E_DISK_FULL, 10, 100},
      {"write beyond the end", QA_WRITE_DATA, {150, 5}, E_DISK_FULL, 0, 100},
      {"read past the end is cut", QA_READ_DATA, {90, 20}, E_SUCCESS, 10, 100},
      {"size with a buffer", QA_READ_MAXSIZE, {0, 0}, E_SUCCESS, 0, 100},
      {"allocation", QA_ALLOC_KEY, {0, 100}, E_SUCCESS, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corvanta::Lock::RefPtr<MemoryBufferHandler> handler(new MemoryBufferHandler(Filled(100, 0), 100));
    // The pattern 0xAB differs from the zero-filled buffer, so the byte loop below can tell
    // written bytes from untouched ones.
    std::vector<uint8_t> io(64, 0xAB);
    test::LogCapture log;
    QueryResult r = handler->Query(Query(c.kind, c.span, io.data()));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.size, c.size);
    // The boundary message has to appear exactly in the cases that end in E_DISK_FULL, and in no
    // other.
    EXPECT_EQ(log.Contains("Exceeded memory boundary"), c.error == E_DISK_FULL);
    if (c.kind == QA_WRITE_DATA) {
      for (uint64_t i = 0; i < 100; ++i) {
        // Uses the expected count, not the requested one: for {90, 20} only bytes 90 to 99 may
        // have changed.
        bool written = i >= c.span.offset && i < c.span.offset + c.bytes;
        ASSERT_EQ(handler->Data()[i], written ? 0xAB : 0) << "byte " << i;
      }
    }
  }
}

// A write with a null buffer succeeds with zero bytes. After SetBuffer the whole-key span follows
// the new length, so 4 bytes arrive although out has room for 8.
TEST(MemoryBufferHandlerTest, WriteWithoutBufferCopiesNothingAndSetBufferReplaces) {
  Corvanta::Lock::RefPtr<MemoryBufferHandler> handler(new MemoryBufferHandler(Filled(8, 1), 8));
  QueryResult r = handler->Query(Query(QA_WRITE_DATA, {0, 8}, nullptr));
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  handler->SetBuffer(Filled(4, 2), 4);
  uint8_t out[8] = {};
  r = handler->Query(Query(QA_READ_DATA, kWholeKeySpan, out));
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(out[3], 2);
}

class FileBufferHandlerTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so file names can repeat between tests.
  test::TempDir dir_;
};

TEST_F(FileBufferHandlerTest, MissingFileIsCreatedEmptyAtFirstQueryEvenReadOnly) {
  std::string path = dir_ / "missing";
  // The size 123 is only what the constructor was told. It stands until the first query opens the
  // path, finds no file, creates an empty one and sets the size to 0.
  Corvanta::Lock::RefPtr<FileBufferHandler> handler(new FileBufferHandler(path, true, 123, false));
  EXPECT_EQ(handler->Size(), 123u);
  uint8_t out[4];
  QueryResult r = handler->Query(Query(QA_READ_DATA, kWholeKeySpan, out));
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(handler->Size(), 0u);
  EXPECT_EQ(dir_.ReadFile("missing"), "");
}

TEST_F(FileBufferHandlerTest, WritesAndReadsAtOffsetsOfAnExistingFile) {
  dir_.WriteFile("f", "0123456789");
  Corvanta::Lock::RefPtr<FileBufferHandler> handler(new FileBufferHandler(dir_ / "f", false, 0, false));
  QueryResult r = handler->Query(Query(QA_WRITE_DATA, {2, 3}, const_cast<char*>("abc")));
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 3u);
  char out[16] = {};
  // The write turned the file into "01abc56789". Reading 100 bytes from offset 1 is clipped to the
  // 9 that remain, and the size still reports the whole 10.
  r = handler->Query(Query(QA_READ_DATA | QA_READ_MAXSIZE, {1, 100}, out));
  EXPECT_EQ(r.bytes, 9u);
  EXPECT_EQ(r.size, 10u);
  EXPECT_STREQ(out, "1abc56789");
  r = handler->Query(Query(QA_READ_DATA, {0, 4}, nullptr));
  EXPECT_EQ(r.bytes, 0u) << "no buffer: only the size";
  EXPECT_EQ(r.size, 10u);
}

TEST_F(FileBufferHandlerTest, FailedWritesReportTheCodeAndWhatLanded) {
  // A file-size limit makes the kernel take part of a write and refuse the rest.
  std::string path = dir_ / "limited";
  Corvanta::Lock::RefPtr<FileBufferHandler> limited(new FileBufferHandler(path, false, 0, false));
  std::vector<uint8_t> data(100, 7);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards without
  // privileges.
  small.rlim_cur = 40;
  // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write call fails with an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The kernel accepts 40 of the 100 bytes. The handler then tries the remaining 60, is refused,
  // and reports an I/O error together with the 40 that landed.
  QueryResult shortWrite = limited->Query(Query(QA_WRITE_DATA, {0, 100}, data.data()));
  // The limit applies to the whole process, so it is restored before anything else is written.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(shortWrite.error, E_IO_ERROR);
  EXPECT_EQ(shortWrite.bytes, 40u);

  // Writes to /dev/full fail with ENOSPC, the one system error that the handler maps to
  // E_DISK_FULL.
  Corvanta::Lock::RefPtr<FileBufferHandler> full(new FileBufferHandler("/dev/full", false, 0, false));
  QueryResult noSpace = full->Query(Query(QA_WRITE_DATA, {0, 10}, data.data()));
  EXPECT_EQ(noSpace.error, E_DISK_FULL);
  EXPECT_EQ(noSpace.bytes, 0u);

  dir_.WriteFile("ro", "x");
  // The file opens without trouble, since reading is allowed; it is the write on a read-only
  // descriptor that the system refuses.
  Corvanta::Lock::RefPtr<FileBufferHandler> readOnly(new FileBufferHandler(dir_ / "ro", true, 0, false));
  test::LogCapture log;
  EXPECT_EQ(readOnly->Query(Query(QA_WRITE_DATA, {0, 1}, data.data())).error, E_IO_ERROR);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "FileBufferHandler", "write fail"));
  EXPECT_TRUE(log.Contains("(readonly: true)"));
}

TEST_F(FileBufferHandlerTest, SwapNameExchangesTheFilesBehindThePaths) {
  dir_.WriteFile("a", "content of a");
  dir_.WriteFile("b", "b's");
  Corvanta::Lock::RefPtr<FileBufferHandler> a(new FileBufferHandler(dir_ / "a", false, 0, false));
  Corvanta::Lock::RefPtr<FileBufferHandler> b(new FileBufferHandler(dir_ / "b", false, 0, false));
  // Opening one of the two first shows that the swap closes a handler that is in use.
  ASSERT_TRUE(a->OpenFile());
  ASSERT_TRUE(a->SwapName(*b));
  EXPECT_EQ(dir_.ReadFile("a"), "b's");
  EXPECT_EQ(dir_.ReadFile("b"), "content of a");
  // The intermediate name is the second path plus ".temp", and it must be gone after the third
  // rename.
  EXPECT_EQ(access((dir_ / "b.temp").c_str(), F_OK), -1);
  EXPECT_FALSE(a->IsOpen());
  EXPECT_FALSE(b->IsOpen());
  EXPECT_EQ(a->Path(), dir_ / "a");

  // No query has opened this handler, so its file does not exist. The very first rename of the
  // swap fails and nothing has been moved.
  Corvanta::Lock::RefPtr<FileBufferHandler> gone(new FileBufferHandler(dir_ / "gone", false, 0, false));
  test::LogCapture log;
  EXPECT_FALSE(a->SwapName(*gone));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "MemoryBufferHandler", "Failed to rename in SwapName"));
}

TEST_F(FileBufferHandlerTest, RenameReplacePathAndDeleteOnDestroy) {
  dir_.WriteFile("old", "data");
  // The last argument asks for the file to be deleted with the handler. The deletion goes by the
  // path held at that moment, not by the one given here.
  Corvanta::Lock::RefPtr<FileBufferHandler> handler(new FileBufferHandler(dir_ / "old", false, 0, true));
  ASSERT_TRUE(handler->Rename(dir_ / "new"));
  EXPECT_TRUE(handler->IsOpen());
  EXPECT_EQ(dir_.ReadFile("new"), "data");
  EXPECT_EQ(access((dir_ / "old").c_str(), F_OK), -1);
  {
    test::LogCapture log;
    // The target folder is missing, so the rename fails. The handler keeps the path "new" but has
    // been closed.
    EXPECT_FALSE(handler->Rename(dir_ / "no-such-dir/x"));
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "MemoryBufferHandler", "Failed to rename - "));
  }
  // Unlike Rename, this drops the old file: "new" is deleted, and "fresh" is created empty by the
  // open that follows.
  ASSERT_TRUE(handler->ReplacePath(dir_ / "fresh"));
  EXPECT_EQ(access((dir_ / "new").c_str(), F_OK), -1);
  // Releases the only reference, so the destructor runs here and removes "fresh".
  handler.Reset();
  EXPECT_EQ(access((dir_ / "fresh").c_str(), F_OK), -1);
}

TEST_F(FileBufferHandlerTest, WriteToFileCopiesTheWholeFileWhereverTheLastQueryStopped) {
  Corvanta::Lock::RefPtr<FileBufferHandler> handler(new FileBufferHandler(dir_ / "src", false, 0, false));
  // With "tail" the file has 20004 bytes, which the copy loop takes in chunks of 8192, 8192 and
  // 3620, so several rounds and a partial last one are covered.
  std::string text(20000, 'q');
  text += "tail";
  ASSERT_EQ(handler->Query(Query(QA_WRITE_DATA, {0, text.size()}, text.data())).error, E_SUCCESS);
  ASSERT_TRUE(handler->WriteToFile(dir_ / "copy"));
  EXPECT_EQ(dir_.ReadFile("copy"), text);
  // The handler's own position is undisturbed: the next write appends.
  ASSERT_EQ(handler->Query(Query(QA_WRITE_DATA, {text.size(), 1}, const_cast<char*>("!"))).error, E_SUCCESS);
  // The size was set to 0 when the file was created. Closing sees that 0 and asks the file system,
  // which gives 20005.
  handler->CloseFile(false);
  EXPECT_EQ(dir_.ReadFile("src"), text + "!");
  EXPECT_EQ(handler->Size(), text.size() + 1) << "a closed handler of size 0 takes the file's size";
  EXPECT_FALSE(handler->WriteToFile(dir_ / "no-such-dir/copy"));
}

TEST_F(FileBufferHandlerTest, ALinkAtTheNameTakesNoBytes) {
  // Temporaries have predictable names: a link planted at one must not lead the bytes elsewhere.
  test::TempDir outside;
  outside.WriteFile("victim", "keep");
  const struct {
    const char* name;
    const char* target;  // in `outside`
  } links[] = {{"to-file", "victim"}, {"dangling", "absent"}};
  // The two links fail in different ways. "to-file" leads to an existing file, so the open without
  // O_CREAT is stopped by O_NOFOLLOW; "dangling" looks like a missing file, so the exclusive
  // create is stopped by the link's own name.
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(::symlink((outside / l.target).c_str(), (dir_ / l.name).c_str()), 0);
    Corvanta::Lock::RefPtr<FileBufferHandler> handler(new FileBufferHandler(dir_ / l.name, false, 0, false));
    EXPECT_NE(handler->Query(Query(QA_WRITE_DATA, {0, 3}, const_cast<char*>("bad"))).error, E_SUCCESS);
    Corvanta::Lock::RefPtr<FileBufferHandler> source(new FileBufferHandler(dir_ / "source", false, 0, false));
    ASSERT_EQ(source->Query(Query(QA_WRITE_DATA, {0, 3}, const_cast<char*>("bad"))).error, E_SUCCESS);
    // A copy needs a target name that is not taken, and a link counts as taken wherever it points.
    EXPECT_FALSE(source->WriteToFile(dir_ / l.name));
  }
  EXPECT_EQ(outside.ReadFile("victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(outside / "absent"));
}

TEST_F(FileBufferHandlerTest, AConfinedHandlerNeverGoesThroughALinkedFolder) {
  test::TempDir outside;
  outside.WriteFile("victim", "keep");
  dir_.MakeDir("real");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "linked");
  const struct {
    const char* path;
    // Whether the write is expected to succeed. Both "linked" cases fail because of the folder on
    // the way, whether or not the file itself exists.
    bool opens;
  } cases[] = {{"real/new", true}, {"linked/new", false}, {"linked/victim", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Corvanta::Lock::RefPtr<FileBufferHandler> handler(new FileBufferHandler(dir_ / c.path, false, 0, false));
    // Has to come before the first query, because the file is opened there and the open decides by
    // this folder.
    handler->ConfineTo(dir_.path());
    EXPECT_EQ(handler->Query(Query(QA_WRITE_DATA, {0, 3}, const_cast<char*>("bad"))).error == E_SUCCESS, c.opens);
  }
  // Picks up the file that the first case above created with the content "bad".
  Corvanta::Lock::RefPtr<FileBufferHandler> placed(new FileBufferHandler(dir_ / "real/new", false, 0, false));
  placed->ConfineTo(dir_.path());
  EXPECT_FALSE(placed->Rename(dir_ / "linked/moved"));
  EXPECT_FALSE(placed->WriteToFile(dir_ / "linked/copy"));
  // The refused rename left the path unchanged, so the same handler can still be moved within the
  // folder.
  EXPECT_TRUE(placed->Rename(dir_ / "real/moved"));
  EXPECT_EQ(dir_.ReadFile("real/moved"), "bad");
  EXPECT_EQ(outside.ReadFile("victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside / "moved"));
  EXPECT_FALSE(std::filesystem::exists(outside / "copy"));
}

}  // namespace
}  // namespace kavo
