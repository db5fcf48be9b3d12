#include "base/log/crv/FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace crv {
namespace {

// A non-blocking pipe read fails with EAGAIN until the writer has written;
// the retry must wait that out instead of reporting an error.
TEST(FileIo, ReadRetryWaitsOutEagain) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

TEST(FileIo, FullFsyncReportsBadDescriptor) {
    EXPECT_EQ(FullFsync(-1), -1);
}

}  // namespace
}  // namespace crv
