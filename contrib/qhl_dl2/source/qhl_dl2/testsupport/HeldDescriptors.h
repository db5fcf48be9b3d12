#pragma once
// Descriptors a test holds open, so that whatever the process opens next is
// numbered above a given value, as in a program that already has many files
// open. The soft limit on open files is raised as far as needed (and the hard
// limit allows); everything is closed again at the end.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace qhl::testing {

class HeldDescriptors {
 public:
  // Room for `spare` descriptors above `above` is kept under the limit.
  explicit HeldDescriptors(int above, int spare = 256) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(above + spare);
    if (limit.rlim_cur < wanted) {
      if (limit.rlim_max < wanted) return;
      limit.rlim_cur = wanted;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    }
    // Descriptors are handed out lowest first: the gaps fill before the top grows.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      held_.push_back(fd);
      if (fd >= above) break;
    }
    ok_ = true;
  }
  ~HeldDescriptors() {
    for (int fd : held_) ::close(fd);
  }
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;

  // False when the limit could not make room: the test has nothing to show.
  bool Ok() const { return ok_; }

 private:
  std::vector<int> held_;
  bool ok_ = false;
};

}  // namespace qhl::testing
