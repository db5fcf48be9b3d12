/*
 * Checks WriteAll against a pipe much smaller than the text and against a device that refuses
 * every write.
 */
#include "base/file/Descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace Corvanta::Fd {
namespace {

// A pipe takes far less than the text at once, so the write comes back short
// many times over.
TEST(WriteAllTest, EveryByteGoesThroughAPipeThatTakesLittleAtATime) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text(1 << 20, '\0');
  // The product alone would repeat every 256 bytes; the added quotient shifts the pattern, so a
  // lost or doubled piece shows.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + i / 4099);
  std::string got;
  // The reader must run alongside the writer, which would otherwise block for good once the pipe
  // is full.
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], text.data(), text.size()));
  // Ends the reader's loop; without it join would never return.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes, or others";
}

TEST(WriteAllTest, ARefusalSaysWhy) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_FALSE(WriteAll(full, "x", 1));
  EXPECT_EQ(errno, ENOSPC);
  close(full);
  EXPECT_TRUE(WriteAll(-1, "", 0)) << "nothing to write is no write at all";
}

}  // namespace
}  // namespace Corvanta::Fd
