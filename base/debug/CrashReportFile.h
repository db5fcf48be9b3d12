#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace Corvanta::Debug {

// The report file of a crash: "<application folder>/Errors/<timestamp> Crash.txt".
// Written with plain system calls into fixed buffers, so it works while the
// process crashes.
class CrashReportFile {
 public:
  static constexpr size_t kPathBytes = 1024;

  CrashReportFile() = default;
  ~CrashReportFile() { Close(); }
  CrashReportFile(const CrashReportFile&) = delete;
  CrashReportFile& operator=(const CrashReportFile&) = delete;

  // Creates the "Errors" folder and the file in it as a new file; whatever
  // had the name (an earlier report of the same second, a planted link) is
  // replaced, and no link beneath the application folder is followed.
  bool Open();
  // "<key:>" CR LF value CR LF "<:key>" CR LF CR LF, in one write; the value
  // is written unchanged (its own line ends stay LF).
  bool WriteRecord(const char* key, const char* value, size_t length);
  bool WriteRecord(const char* key, const char* value);
  // Unframed text.
  bool WriteText(const char* text, size_t length);
  bool WriteText(const char* text);
  void Close();

  const char* Path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  char path_[kPathBytes] = {};
  int fd_ = -1;
};

// The folder the report folder goes in (the one holding the application
// bundle); set when the crash reporter is installed, because finding it
// allocates.
void SetApplicationFolder(const char* folder);
const char* ApplicationFolder();

// One write of a block to an open descriptor; false unless all of it was written.
bool WriteReportFile(int fd, const void* data, size_t length);

// How many writes the reports have made so far: a crashed thread waits for
// its report as long as they go on. Async-signal-safe.
unsigned long ReportWrites();

// The crash timestamp: "%04d-%02d-%02d %02d.%02d.%02d" in local time, made on
// first use and kept for the life of the process. Reading the time zone is not
// safe while crashing, so PrepareCrashTimestamp lists the offsets from UTC in
// force from the given time on (the changes of the next two years), and the
// crash looks its own time up there.
void PrepareCrashTimestamp(time_t from);
void PrepareCrashTimestamp();
long CrashUtcOffset(time_t when);
const char* CrashTimestamp();
// The same text for a given time and offset from UTC.
void FormatCrashTimestamp(time_t when, long utcOffsetSeconds, char* buffer, size_t size);

}  // namespace Corvanta::Debug
