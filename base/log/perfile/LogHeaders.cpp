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
    const internal::LogModule* module = internal::CurrentHeaderModule();
    return module != nullptr ? module->StartTime() : internal::GlobalModule().StartTime();
}

}  // namespace

void GetMachineName(char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    char name[kMachineNameSize] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
        snprintf(out, size, "<unknown>");
        return;
    }
    snprintf(out, size, "%s", name);
}

char* MakeStartHeader() {
    Time::Fields start;
    Time::ToFields(HeaderStartTime(), &start);
    char machine[kMachineNameSize];
    GetMachineName(machine, sizeof(machine));
    char* text = static_cast<char*>(malloc(kHeaderSize));
    if (text == nullptr) {
        return nullptr;
    }
    snprintf(text, kHeaderSize,
             "\n#-----------------------------------------------------------\n"
             "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
             "# system: %s\n"
             "#-----------------------------------------------------------\n",
             start.year, start.month, start.day, start.hour, start.minute, start.second,
             start.nanosecond / 100000, machine);
    return text;
}

char* MakeDateHeader() {
    Time::Fields now;
    Time::ToFields(Time::Now(), &now);
    char machine[kMachineNameSize];
    GetMachineName(machine, sizeof(machine));
    char* text = static_cast<char*>(malloc(kHeaderSize));
    if (text == nullptr) {
        return nullptr;
    }
    snprintf(text, kHeaderSize,
             "\n#-----------------------------------------------------------\n"
             "# %04d-%02d-%02d\n"
             "# system: %s\n"
             "#-----------------------------------------------------------\n",
             now.year, now.month, now.day, machine);
    return text;
}

}  // namespace Corvanta::Log
