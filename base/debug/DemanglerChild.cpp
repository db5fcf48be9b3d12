#include "base/debug/DemanglerChild.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <initializer_list>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug/SafeFormat.h"
#include "base/file/Descriptor.h"

namespace Corvanta::Debug {
namespace {

// Reads one line (without its LF) into line; false at end of input.
bool ReadLine(int fd, char* line, size_t size) {
  size_t n = 0;
  for (;;) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (c == '\n') break;
    if (n + 1 < size) line[n++] = c;
  }
  line[n] = '\0';
  return true;
}

[[noreturn]] void ServeNames(int in, int out) {
  static char line[kMaxDemangleLine + 1];
  while (ReadLine(in, line, sizeof line)) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(line, nullptr, nullptr, &status);
    const char* answer = status == 0 && demangled ? demangled : line;
    // A demangled name never holds a line break; a stray one would split the answer.
    bool ok = Fd::WriteAll(out, answer, strcspn(answer, "\n")) && Fd::WriteAll(out, "\n", 1);
    free(demangled);
    if (!ok) break;
  }
  _exit(0);
}

}  // namespace

DemanglerChild::~DemanglerChild() { Stop(); }

bool DemanglerChild::Start() {
  if (Running()) return true;
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0) return false;
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(down[0]);
    close(down[1]);
    return false;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    close(down[1]);
    close(up[0]);
    // It needs none of the parent's standard streams; holding them would keep
    // a reader of the parent's output waiting.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0)
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    ServeNames(down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
  pid_ = pid;
  return true;
}

bool DemanglerChild::Demangle(const char* name, char* buffer, size_t size) {
  if (!size) return false;
  buffer[0] = '\0';
  if (!Running() || !name) return false;
  size_t length = strlen(name);
  if (length > kMaxDemangleLine || memchr(name, '\n', length)) return false;
  // A closed child must fail the write, not end this process.
  struct sigaction ignore, previous;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  iovec parts[2] = {{const_cast<char*>(name), length}, {const_cast<char*>("\n"), 1}};
  ssize_t wrote;
  do wrote = writev(toChild_, parts, 2);
  while (wrote < 0 && errno == EINTR);
  sigaction(SIGPIPE, &previous, nullptr);
  bool ok = wrote == ssize_t(length + 1) && ReadLine(fromChild_, buffer, size);
  if (!ok) {
    buffer[0] = '\0';
    close(toChild_);
    close(fromChild_);
    toChild_ = fromChild_ = -1;
    pid_ = -1;  // it ends on its own once its pipes are gone
  }
  return ok;
}

void DemanglerChild::Stop() {
  if (!Running()) return;
  close(toChild_);
  close(fromChild_);
  toChild_ = fromChild_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace Corvanta::Debug
