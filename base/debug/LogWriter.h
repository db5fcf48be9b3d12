#pragma once

#include <cstdarg>
#include <cstddef>

namespace Corvanta::Debug {

// A destination for report and log lines: each Printf formats one line of at
// most 508 characters and writes it followed by CR LF.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

inline constexpr size_t kLogLineBytes = 509;  // 508 characters and the terminator

// Formats one line into buffer (kLogLineBytes + 2) and returns its length,
// CR LF included. A null format counts as empty. Safe while crashing.
size_t FormatLogLine(char* buffer, const char* format, va_list args);

// Writes each line with one unbuffered write to a descriptor it does not own.
class FileLogWriter : public ILogWriter {
 public:
  explicit FileLogWriter(int fd) : fd_(fd) {}
  void Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

 private:
  int fd_;
};

}  // namespace Corvanta::Debug
