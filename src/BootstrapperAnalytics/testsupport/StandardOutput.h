#pragma once

#include <string>
#include <thread>

namespace qha::analytics::testing {

// The process's standard output, taken over for a test: into a file whose
// contents it reads back, or into a pipe that is already full and that nobody
// reads, where a write blocks. Given back when the object goes.
class StandardOutput {
 public:
  enum Mode { kCapture, kFullPipe };
  explicit StandardOutput(Mode mode);
  ~StandardOutput();
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  // What was written so far (kCapture).
  std::string Written();
  // Starts reading the pipe, so that a writer blocked on it goes on (kFullPipe).
  void Drain();

 private:
  Mode mode_;
  int saved_ = -1;
  int readEnd_ = -1;
  std::string path_;
  std::thread drainer_;
};

}  // namespace qha::analytics::testing
