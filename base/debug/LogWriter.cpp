/*
 * Formats printf-style lines in a stack buffer and hands each to a descriptor in one write.
 */
#include "base/debug/LogWriter.h"

#include <unistd.h>

#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {

size_t FormatLogLine(char* buffer, const char* format, va_list args) {
  size_t n = SafeVFormat(buffer, kLogLineBytes, format ? format : "", args);
  // Text takes at most indices 0 to 507, so the terminator ends up at 510 at the latest.
  buffer[n++] = '\r';
  buffer[n++] = '\n';
  buffer[n] = '\0';
  return n;
}

void FileLogWriter::Printf(const char* format, ...) {
  char line[kLogLineBytes + 2];
  va_list args;
  va_start(args, format);
  size_t n = FormatLogLine(line, format, args);
  va_end(args);
  ssize_t ignored = write(fd_, line, n);
  (void)ignored;
}

}  // namespace Corvanta::Debug
