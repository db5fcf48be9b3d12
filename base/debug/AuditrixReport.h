#pragma once

#include <cstddef>
#include <cstdint>

#include "base/debug/ErrorRecord.h"
#include "base/debug/LogWriter.h"

namespace Corvanta::Debug {

// The base library's error report file, "<local time> Crash.txt" (or
// "Error.txt") in the reports folder: banner, the critical-error text, records
// framed as in the crash report, the crashed thread's frames, a thread dump,
// the modules of interest and the machine state. Written with fixed buffers
// and plain writes, so that it works while the process crashes.
class AuditrixReport : public ILogWriter {
 public:
  explicit AuditrixReport(int fd) : fd_(fd) {}
  void Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // The default report handler.
  static void Write(ErrorRecord& record);

  // Pieces of the report, each written to this report's file.
  void Banner(const char* title, uint32_t flags);
  void RawText(const char* text);
  void Record(const char* key, const char* value);
  void MachineState(const CrashContext& context);
  void MemoryDump(uintptr_t address, size_t length);

  int Descriptor() const { return fd_; }

 private:
  int fd_;
};

// "%s: %s (build %d)"
void FormatBannerTitle(const char* projectName, const char* configuration, int32_t buildNumber, char* buffer,
                       size_t size);

// A module line, "DBG-MODULE<address size "path" "" 0 {uuid} 0 0>", and whether
// an image path is one the report lists.
struct ImageInfo;
void FormatDebugModuleLine(const ImageInfo& image, char* buffer, size_t size);
bool IsReportedModule(const char* path);

// The report lock: a process-wide spin lock around a nesting count.
void LockReport();
void UnlockReport();
bool IsReportBusy();

}  // namespace Corvanta::Debug
