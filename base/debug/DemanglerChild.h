#pragma once

#include <sys/types.h>

#include <cstddef>

namespace Corvanta::Debug {

// A child process that demangles symbol names, one line in, one line out, so
// that a crashing process can have names demangled without allocating. It is
// forked (not executed) and uses the C++ runtime's demangler; it ends when its
// parent closes the pipes or dies. A name it cannot demangle comes back as it
// was sent.
class DemanglerChild {
 public:
  DemanglerChild() = default;
  ~DemanglerChild();
  DemanglerChild(const DemanglerChild&) = delete;
  DemanglerChild& operator=(const DemanglerChild&) = delete;

  bool Start();
  bool Running() const { return toChild_ >= 0; }
  // Writes the demangled name (cut to the buffer); false when the child is
  // gone, after which the child is closed and Start may be called again.
  // Safe inside a signal handler; one caller at a time.
  bool Demangle(const char* name, char* buffer, size_t size);
  void Stop();

 private:
  int toChild_ = -1;
  int fromChild_ = -1;
  pid_t pid_ = -1;
};

// The longest name a line may carry; longer names are not sent.
inline constexpr size_t kMaxDemangleLine = 8192;

}  // namespace Corvanta::Debug
