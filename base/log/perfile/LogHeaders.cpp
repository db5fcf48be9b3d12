/*
 * Builds the default header texts that open a log file. Both makers format one line from a time
 * and pass it to FramedHeader, which adds the machine's name and returns a malloc'd text, or null
 * when memory runs out.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/perfile/PerFileLog.h"
#include "base/log/perfile/internal/LogModule.h"
#include "base/time/Time.h"

namespace Corvanta::Log {

namespace {

constexpr size_t kHeaderSize = 4096;
constexpr size_t kMachineNameSize = 256;

Time HeaderStartTime() {
  // Uses the start time of the module whose header is being made, if there is one; otherwise that
  // of the global module.
  const internal::LogModule* module = internal::CurrentHeaderModule();
  return module != nullptr ? module->StartTime() : internal::GlobalModule().StartTime();
}

}  // namespace

void GetMachineName(char* out, size_t size) {
  if (out == nullptr || size == 0) {
    return;
  }
  char name[kMachineNameSize] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when it is
  // cut.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    snprintf(out, size, "<unknown>");
    return;
  }
  snprintf(out, size, "%s", name);
}

namespace {

// The first line in the header's frame, with the machine's name; malloc'd,
// as the module frees a header.
char* FramedHeader(const char* firstLine) {
  char machine[kMachineNameSize];
  GetMachineName(machine, sizeof(machine));
  char* text = static_cast<char*>(malloc(kHeaderSize));
  if (text == nullptr) {
    return nullptr;
  }
  snprintf(text, kHeaderSize,
           "\n#-----------------------------------------------------------\n"
           "# %s\n"
           "# system: %s\n"
           "#-----------------------------------------------------------\n",
           firstLine, machine);
  return text;
}

}  // namespace

char* MakeStartHeader() {
  Time::Fields start;
  Time::ToFields(HeaderStartTime(), &start);
  char line[128];
  // The last field counts tenths of a millisecond: 123456789 ns gives 1234.
  snprintf(line, sizeof(line), "System started at %04d-%02d-%02d %02d:%02d:%02d.%04d", start.year, start.month,
           start.day, start.hour, start.minute, start.second, start.nanosecond / 100000);
  return FramedHeader(line);
}

char* MakeDateHeader() {
  Time::Fields now;
  Time::ToFields(Time::Now(), &now);
  char line[128];
  snprintf(line, sizeof(line), "%04d-%02d-%02d", now.year, now.month, now.day);
  return FramedHeader(line);
}

}  // namespace Corvanta::Log
