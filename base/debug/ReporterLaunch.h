#pragma once

#include <sys/types.h>

#include <string>

namespace Corvanta::Debug {

// The reporter application, made ready while the program runs normally and
// started while it crashes. Preparing checks the bundle's code signature and
// keeps a sealed in-memory copy of the very executable that was checked, so
// that what a crash starts is what was checked, whatever happens to the file
// afterwards. When the program runs as root on behalf of a user (elevated),
// the reporter is started as that user.
class PreparedReporter {
 public:
  // False (and nothing prepared) when the bundle has no executable or its
  // signature does not check; `detail` then says why.
  bool Prepare(const std::string& bundlePath, std::string* detail);
  bool IsReady() const { return executable_ >= 0; }
  void Reset();

  // Starts the prepared executable with the given arguments (argv[0]
  // included, null-terminated), without waiting for it. No allocation: safe
  // while crashing. True when the program was started.
  bool Launch(const char* const* argv) const;

  // The account the reporter runs as; -1 for "the program's own".
  uid_t RunAsUid() const { return uid_; }

 private:
  int executable_ = -1;
  uid_t uid_ = uid_t(-1);
  gid_t gid_ = gid_t(-1);
};

}  // namespace Corvanta::Debug
