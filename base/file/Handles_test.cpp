/*
 * Exercises the file API against real files in a scratch folder: opening, reading, writing,
 * seeking, attributes and cached file information. Several tests act through a handle and then
 * check the outcome by another route, such as stat or a plain read of the file, so a wrong answer
 * from the API cannot confirm itself. The handle pointer is set to null before a fresh open,
 * because Open reuses a record that is passed in. ResetErrorState clears or seeds the thread's
 * error state around calls that fail. The last test probes from a forked child, since root's
 * rights would hide the failure it looks for.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file/File.h"
#include "base/file/Handle.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta::File {
namespace {

using testing::NewestMessage;
using testing::ReadFileText;
using testing::ResetErrorState;
using testing::ScratchFolder;

TEST(OpenTest, ModesMapToCreationTruncationAndPosition) {
  ScratchFolder scratch;
  const std::string file = scratch / "f";
  Handle* handle = nullptr;

  ASSERT_TRUE(Open(file.c_str(), MODE_READ, &handle));  // no "existing" bit: created empty
  EXPECT_EQ(QueryFileInfo(handle)->size, 0);
  EXPECT_STREQ(QueryFileInfo(handle)->name, file.c_str());
  Close(handle);

  scratch.Write("f", "0123456789");
  handle = nullptr;
  // Append starts the handle at the end of the ten digits, so the plain Write below lands at
  // offset 10 and the file grows to 12 bytes.
  ASSERT_TRUE(Open(file.c_str(), MODE_WRITE | MODE_EXISTING | MODE_APPEND, &handle));
  int32_t count = 2;
  ASSERT_TRUE(Write(handle, "ab", &count));
  Close(handle);
  EXPECT_EQ(ReadFileText(file), "0123456789ab");

  handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_WRITE | MODE_EXISTING | MODE_TRUNCATE, &handle));
  Close(handle);
  EXPECT_EQ(ReadFileText(file), "");

  handle = nullptr;
  // The file still exists, though it is now empty, and existence alone is enough to make the
  // exclusive open fail.
  EXPECT_FALSE(Open(file.c_str(), MODE_WRITE_EXCLUSIVE, &handle));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_OPEN);
  ResetErrorState();
}

TEST(OpenTest, DeleteOnOpenKeepsTheDataForTheHandle) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("temp", "held");
  Handle* handle = nullptr;
  // The name goes away during the open, but POSIX keeps an unlinked file's data until its last
  // descriptor is closed, so the read below still finds all four bytes.
  ASSERT_TRUE(Open(file.c_str(), MODE_READ_EXISTING | MODE_DELETE_ON_OPEN, &handle));
  EXPECT_FALSE(LocalPathExists(file.c_str()));
  char buffer[8] = {};
  EXPECT_TRUE(ReadAll(handle, buffer, 4));
  EXPECT_STREQ(buffer, "held");
  Close(handle);
}

TEST(OpenTest, AHandlePassedInIsReusedWithItsPathAndMode) {
  ScratchFolder scratch;
  const std::string first = scratch.Write("first", "1");
  const std::string second = scratch.Write("second", "22");
  Handle* handle = nullptr;
  ASSERT_TRUE(Open(first.c_str(), MODE_READ_EXISTING, &handle));
  Handle* reused = handle;
  // Saved before the second open overwrites the field; without this copy the first descriptor
  // could no longer be closed.
  const int oldDescriptor = handle->descriptor;
  ASSERT_TRUE(Open(second.c_str(), MODE_READ_EXISTING_SHARED, &handle));
  EXPECT_EQ(handle, reused);
  EXPECT_STREQ(handle->path, first.c_str());
  EXPECT_EQ(handle->mode, MODE_READ_EXISTING);
  // The size comes from the second file (2 bytes) while path and mode still describe the first, so
  // a reused record mixes the two.
  EXPECT_EQ(QueryFileInfo(handle)->size, 2);
  close(oldDescriptor);  // the open does not close the old descriptor
  Close(handle);
}

TEST(FileInfoTest, CachedInformationIsRefreshedAfterAWrite) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("f", "abc");
  Handle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_UPDATE_EXISTING_SHARED & ~MODE_WRITE_SHARED, &handle));
  const FileInfo* cached = QueryFileInfo(handle);
  EXPECT_EQ(cached->size, 3);
  // The answer points into the handle itself, so it is valid no longer than the handle, and a
  // later refresh changes what it shows.
  EXPECT_EQ(cached, &handle->info);
  int32_t count = 5;
  // Writing 5 bytes at offset 10 of a 3-byte file leaves a gap from 3 to 9 and ends at 10 + 5 =
  // 15, the size the next query must report.
  ASSERT_TRUE(WriteAt(handle, "12345", 10, &count, 0));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(QueryFileInfo(handle)->size, 15);
  ASSERT_TRUE(SetEndOfFile(handle, 4, ORIGIN_BEGIN));
  EXPECT_EQ(QueryFileInfo(handle)->size, 4);
  EXPECT_EQ(QueryFileInfoExtended(handle)->size, 4);

  // A non-zero sizeKnown makes the extension's record win, so 999 hides the real size of 4. The
  // extension is a local of this test and is detached again before Close.
  HandleExtension extension{1, {}};
  extension.info.size = 999;
  handle->extension = &extension;
  EXPECT_EQ(QueryFileInfoExtended(handle)->size, 999);
  handle->extension = nullptr;
  Close(handle);

  // Callers may read the result without a null check, so a failure has to be recognised by the
  // size of -1.
  const FileInfo* failed = QueryFileInfo(nullptr);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->size, -1);
  EXPECT_EQ(failed->pathType, PATH_MISSING);
  EXPECT_EQ(QueryFileInfoExtended(nullptr)->size, -1);
  ResetErrorState();
}

TEST(FileInfoTest, PathQueriesReportKindAttributesAndTime) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("f", "12345");
  FileInfo info;
  ASSERT_TRUE(GetFileInfoByPath(file.c_str(), &info));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.secondSize, 5);
  EXPECT_EQ(info.attributes, FileInfo::ATTRIBUTE_FILE);
  EXPECT_EQ(info.pathType, PATH_FILE);
  EXPECT_EQ(info.regularFile, 1);
  EXPECT_EQ(info.name, nullptr);
  // Time counts nanoseconds from a point 946684800 seconds after the Unix epoch. The expected
  // value leaves out st_mtim.tv_nsec, so path queries must report whole seconds.
  EXPECT_EQ(info.modificationTime.Ns(), (st.st_mtim.tv_sec - 946684800LL) * 1000000000LL);

  ASSERT_TRUE(GetFileInfoByPath(scratch.path().c_str(), &info));
  EXPECT_EQ(info.attributes, FileInfo::ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(info.pathType, PATH_DIRECTORY);
  EXPECT_EQ(GetPathType((scratch / "none").c_str()), PATH_MISSING);
  EXPECT_EQ(GetPathType(nullptr), PATH_MISSING);
  EXPECT_TRUE(IsLocalFile(file.c_str()));
  EXPECT_TRUE(IsLocalDirectory(scratch.path().c_str()));
}

TEST(AttributesTest, ALinkIsNotFollowedToAnotherFilesMode) {
  ScratchFolder scratch;
  const std::string target = scratch.Write("target", "x");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  const std::string link = scratch / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Both directions are tried, since either would show up if the link were followed: setting
  // read-only would turn the target's 0644 into 0444, and clearing it would give 0666.
  for (int attributes : {int{FileInfo::ATTRIBUTE_READ_ONLY}, int{FileInfo::ATTRIBUTE_FILE}}) {
    SCOPED_TRACE(attributes);
    EXPECT_FALSE(SetAttributes(link.c_str(), attributes));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(AttributesTest, ReadOnlyBitAndModificationTimeApply) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("f", "x");
  ASSERT_TRUE(SetAttributes(file.c_str(), FileInfo::ATTRIBUTE_READ_ONLY));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_TRUE(SetAttributes(file.c_str(), FileInfo::ATTRIBUTE_FILE));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Clearing the read-only bit grants write permission to owner, group and others alike, not just
  // to the owner.
  EXPECT_EQ(st.st_mode & 0222, 0222u);
  EXPECT_FALSE(SetAttributes((scratch / "none").c_str(), 0));

  Handle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_UPDATE_EXISTING_SHARED, &handle));
  const Time when = Time::FromUnixSeconds(1500000000);
  ASSERT_TRUE(SetModificationTime(handle, when));
  // The record in the handle must change together with the file, or later queries on this handle
  // would return the old time.
  EXPECT_EQ(handle->info.modificationTime, when);
  Close(handle);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  ResetErrorState();
}

TEST(ReadWholeTest, ReturnsTheFileWithATerminatorAndRefusesAnEmptyOne) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("f", "whole text");
  Handle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_READ_EXISTING, &handle));
  char* data = nullptr;
  int64_t length = 0;
  // ReadWhole allocates 10 + 1 bytes here. The extra zero is not part of length, and the caller
  // has to free the buffer.
  ASSERT_TRUE(ReadWhole(handle, &data, &length));
  EXPECT_EQ(length, 10);
  EXPECT_STREQ(data, "whole text");
  std::free(data);
  Close(handle);

  const std::string empty = scratch.Write("empty", "");
  handle = nullptr;
  ASSERT_TRUE(Open(empty.c_str(), MODE_READ_EXISTING, &handle));
  // The old pointer was freed above; clearing it lets the check below show that a refused read
  // hands out no buffer.
  data = nullptr;
  EXPECT_FALSE(ReadWhole(handle, &data, &length));
  EXPECT_EQ(data, nullptr);
  Close(handle);
}

TEST(PositionTest, SeekAndReadFollowTheOrigin) {
  ScratchFolder scratch;
  const std::string file = scratch.Write("f", "0123456789");
  Handle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_READ_EXISTING, &handle));
  // Each case starts where the one before it stopped: 3, then 3 + 2 = 5, then 10 - 1 = 9. Origin 7
  // is none of the named ones and counts from the end, giving 10 - 4 = 6.
  struct {
    int64_t offset;
    int32_t origin;
    int64_t expected;
  } cases[] = {{3, ORIGIN_BEGIN, 3}, {2, ORIGIN_CURRENT, 5}, {-1, ORIGIN_END, 9}, {-4, 7, 6}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SetPosition(handle, c.offset, c.origin));
    int64_t position = -1;
    ASSERT_TRUE(GetPosition(handle, &position));
    EXPECT_EQ(position, c.expected);
  }
  char buffer[4] = {};
  int32_t count = 3;
  ASSERT_TRUE(Read(handle, buffer, &count));
  EXPECT_STREQ(buffer, "678");
  // The read of "678" left the position at 9, so only one of the two bytes asked for exists. A
  // short read still succeeds and reports the shortfall through count.
  count = 2;
  ASSERT_TRUE(ReadAt(handle, buffer, -1, &count, 0));  // negative offset: current position
  EXPECT_EQ(buffer[0], '9');
  EXPECT_EQ(count, 1);
  Close(handle);
  ResetErrorState();
}

TEST(FlushTest, FlushAndCachingSwitchReachTheDescriptor) {
  ScratchFolder scratch;
  Handle* handle = nullptr;
  ASSERT_TRUE(Open((scratch / "f").c_str(), MODE_WRITE_NEW | MODE_NO_CACHE, &handle));
  int32_t count = 4;
  ASSERT_TRUE(Write(handle, "data", &count));
  EXPECT_TRUE(Flush(handle));
  EXPECT_TRUE(SetCaching(handle, 0));
  EXPECT_TRUE(SetCaching(handle, MODE_NO_CACHE));
  Close(handle);
  // A recognisable value is planted first, so that a flush which wrote to the error state would be
  // noticed.
  ResetErrorState(55);
  EXPECT_FALSE(Flush(nullptr));
  EXPECT_EQ(GetLastError(), 55);  // flushing reports only its result
}

TEST(WriteTest, ASplitWriteContinuesAfterThePartWritten) {
  ScratchFolder scratch;
  const std::string file = scratch / "limited";
  Handle* handle = nullptr;
  ASSERT_TRUE(Open(file.c_str(), MODE_WRITE_NEW, &handle));

  // A file-size limit makes the system store only the first part.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  struct rlimit limited = saved;
  limited.rlim_cur = 60;
  // SIGXFSZ ends the process by default; when it is ignored, the write past the limit fails with
  // EFBIG instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string data(100, 'w');
  int32_t count = 100;
  ResetErrorState();
  // The 100 bytes start at offset 20 and the limit is 60, so the system stores 40 of them. The
  // write of the other 60 then begins at the limit and fails.
  const bool ok = WriteAt(handle, data.data(), 20, &count, 0);
  // The limit applies to the whole process, so it is lifted before any expectation can fail and
  // write its report to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(ok);
  EXPECT_EQ(count, 100);  // unchanged on failure
  EXPECT_EQ(GetLastError(), ERROR_SYSTEM_BASE + EFBIG);
  EXPECT_EQ(NewestMessage(), "Posix Write (27) - " + file);
  Close(handle);
  const std::string stored = ReadFileText(file);
  // Bytes 0 to 19 were never written and read back as zeros; the 40 bytes stored before the
  // failure stay in the file.
  EXPECT_EQ(stored, std::string(20, '\0') + std::string(40, 'w'));
  ResetErrorState();
}

}  // namespace
}  // namespace Corvanta::File

namespace Corvanta::File {
namespace {

// Runs `probe` in a child that has dropped to an unprivileged user (root can
// open anything for writing); returns the child's answer.
int AsUnprivilegedUser(bool (*probe)(const char*), const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to go first, because a process that has given up root may no longer change its
    // group. Exit code 3 keeps a failed drop apart from the answers 0 and 1.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be flushed twice.
    _exit(probe(path.c_str()) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InUseTest, AFileThatCannotBeOpenedForWritingIsInUse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
  ScratchFolder scratch;
  // The other user needs search permission on the folder; without it even the writable file could
  // not be opened and would look in use.
  chmod(scratch.path().c_str(), 0755);
  const std::string locked = scratch.Write("read-only", "x");
  const std::string open = scratch.Write("writable", "x");
  chmod(locked.c_str(), 0444);
  chmod(open.c_str(), 0666);
  EXPECT_EQ(AsUnprivilegedUser(IsFileInUse, locked), 1);
  EXPECT_EQ(AsUnprivilegedUser(IsFileInUse, open), 0);
}

}  // namespace
}  // namespace Corvanta::File
