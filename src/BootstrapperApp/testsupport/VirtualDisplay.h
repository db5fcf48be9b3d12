#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Bootstrapper::testing {

// A virtual X server of the test's own on a free display number; the server
// is stopped with the object and, as a last resort, by a time limit of its own.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool Running() const { return pid_ > 0 && !name_.empty(); }
  // Such as ":7"; also made the process's DISPLAY.
  const std::string& Name() const { return name_; }
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};

// Starts a program (searched in PATH) with a time limit and returns its pid.
pid_t StartProgram(const std::vector<std::string>& arguments, int limitSeconds);
// Runs `pump` until the program has ended or the time limit passes; its exit
// status, or -1 when it had to be stopped.
int WaitProgram(pid_t pid, const std::function<void()>& pump, int limitSeconds);

}  // namespace Bootstrapper::testing
