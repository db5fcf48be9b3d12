#pragma once

#include <cstdarg>
#include <cstddef>

#include "base/time/Time.h"

namespace Corvanta::Debug {

// Failed assertions of the base library: the current handler (the default
// handler at start) gets each one; one raised while another is being
// reported, on any thread, is dropped.
using AssertionHandler = void (*)(const char* expression, const char* message, const char* file, int line);

void SetAssertionHandler(AssertionHandler handler);  // null turns reporting off
void ReportAssertion(const char* expression, const char* message, const char* file, int line);
void ReportAssertion(const char* expression, const char* file, int line);

// Writes the line to standard error and appends it to "Errors/Assert.log"
// beside the application bundle, then breaks into an attached debugger and
// aborts.
[[noreturn]] void DefaultAssertionHandler(const char* expression, const char* message, const char* file, int line);

// "YYYY/MM/DD hh:mm:ss  file(line) : Assertion failed: expression  "message"\n" (UTC).
size_t FormatAssertionLine(const Time::Fields& utc, const char* file, int line, const char* expression,
                           const char* message, char* buffer, size_t size);

// The path with '/' separators, shown relative to the first registered source
// root it starts with (compared without regard to case).
char* ShortenSourcePath(const char* path, char* out, size_t size);

// Writes the text to standard error, breaks into an attached debugger, aborts.
[[noreturn]] void Fatal(const char* text);
// Formats into a 4096-byte buffer and passes the text to the function.
void FatalFormat(void (*function)(const char* text), const char* format, ...) __attribute__((format(printf, 2, 3)));
// Bounded formatting into a buffer.
int Format(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// True when a debugger traces the process.
bool IsDebuggerAttached();

}  // namespace Corvanta::Debug
