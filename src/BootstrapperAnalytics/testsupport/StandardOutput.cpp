/*
 * Swaps file descriptor 1 for a temporary file or a full pipe and puts the saved one back on
 * destruction. stdout is flushed before each swap, so that buffered text lands on the side it was
 * written for.
 */
#include "src/BootstrapperAnalytics/testsupport/StandardOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qha::analytics::testing {

StandardOutput::StandardOutput(Mode mode) : mode_(mode) {
  std::fflush(stdout);
  saved_ = ::dup(1);
  int target = -1;
  if (mode == kCapture) {
    char pattern[] = "/tmp/qh-stdout-XXXXXX";
    target = ::mkstemp(pattern);
    path_ = pattern;
  } else {
    // On failure the constructor returns with descriptor 1 untouched.
    int fds[2];
    if (::pipe(fds) != 0) return;
    readEnd_ = fds[0];
    target = fds[1];
    // Filled to the last byte the pipe takes.
    ::fcntl(target, F_SETFL, O_NONBLOCK);
    // Whole blocks first, then single bytes for the space a block no longer fits; non-blocking
    // mode turns "full" into an error that ends each loop.
    const char block[4096] = {};
    while (::write(target, block, sizeof block) > 0) {
    }
    while (::write(target, block, 1) > 0) {
    }
    ::fcntl(target, F_SETFL, 0);
  }
  if (target < 0) return;
  ::dup2(target, 1);
  ::close(target);
}

StandardOutput::~StandardOutput() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  if (mode_ == kFullPipe) {
    // A writer still blocked keeps the pipe open: it must be let through first.
    Drain();
    drainer_.join();
    ::close(readEnd_);
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string StandardOutput::Written() {
  // Text still in stdio's buffer would be missing from the file.
  std::fflush(stdout);
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void StandardOutput::Drain() {
  // Starts one reader at most, so the destructor may call this after a test did.
  if (drainer_.joinable() || readEnd_ < 0) return;
  // The reader ends at end of file, which comes once the last write end of the pipe is closed.
  drainer_ = std::thread([fd = readEnd_] {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
}

}  // namespace qha::analytics::testing
