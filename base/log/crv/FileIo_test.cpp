#include "base/log/crv/FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace crv {
namespace {

using Corvanta::Threads::testing::CurrentThreadId;

// A count of thread tid's calls from the kernel's accounting: "syscr" for
// reads, "syscw" for writes; -1 when it cannot be read.
long long CallCount(pid_t tid, const std::string& field) {
  std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == field + ":") return value;
  }
  return -1;
}

// Until thread tid has made more than count such calls; false past the limit.
bool AwaitCallsBeyond(pid_t tid, const std::string& field, long long count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CallCount(tid, field) <= count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A non-blocking pipe read fails with EAGAIN until the writer has written;
// the retry must wait that out instead of reporting an error.
TEST(FileIo, ReadRetryWaitsOutEagain) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const pid_t readerId = CurrentThreadId();
  const long long before = CallCount(readerId, "syscr");
  if (before < 0) {
    close(fds[0]);
    close(fds[1]);
    GTEST_SKIP() << "the kernel keeps no count of a thread's calls (/proc/self/task/*/io)";
  }
  std::thread writer([&] {
    // A second read: the first met EAGAIN and the retry went on.
    EXPECT_TRUE(AwaitCallsBeyond(readerId, "syscr", before + 1));
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
  });
  char buffer[8];
  ssize_t n = ReadRetry(fds[0], buffer, sizeof(buffer));
  writer.join();
  EXPECT_EQ(n, 3);
  close(fds[0]);
  close(fds[1]);
}

TEST(FileIo, OtherErrorsGiveMinusOne) {
  char buffer[4];
  errno = 0;
  EXPECT_EQ(ReadRetry(-1, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(WriteRetry(-1, buffer, sizeof(buffer)), -1);
}

TEST(FileIo, WriteRetryWaitsForRoomInAFullPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  char block[4096] = {};
  while (write(fds[1], block, sizeof(block)) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  const pid_t writerId = CurrentThreadId();
  const long long before = CallCount(writerId, "syscw");
  if (before < 0) {
    close(fds[0]);
    close(fds[1]);
    GTEST_SKIP() << "the kernel keeps no count of a thread's calls (/proc/self/task/*/io)";
  }
  std::thread reader([&] {
    EXPECT_TRUE(AwaitCallsBeyond(writerId, "syscw", before + 1));
    char sink[65536];
    while (read(fds[0], sink, sizeof(sink)) > 0) {
    }
  });
  EXPECT_EQ(WriteRetry(fds[1], "x", 1), 1);
  reader.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(FileIo, TempDirectoryFromTmp) {
  const char* saved = getenv("TMP");
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("TMP");
  EXPECT_STREQ(GetTempDirectory(), "/tmp");
  setenv("TMP", "/var/scratch", 1);
  EXPECT_STREQ(GetTempDirectory(), "/var/scratch");
  if (saved != nullptr) {
    setenv("TMP", keep.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
}

TEST(FileIo, FullFsyncReportsBadDescriptor) { EXPECT_EQ(FullFsync(-1), -1); }

}  // namespace
}  // namespace crv
