#include "base/log/perfile/PerFileLog.h"

#include "base/log/perfile/internal/LogModule.h"
#include "base/module/Using.h"

namespace Corvanta::Log {

namespace internal {

LogModule& GlobalModule() {
  // Never destroyed: the module registry shuts it down at exit, and
  // writers after that must find it shut, not freed.
  static LogModule* const module = new LogModule(LogModule::Config{DefaultBaseFolder()});
  return *module;
}

}  // namespace internal

using internal::GlobalModule;

void Printf(int channel, const char* fileName, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  GlobalModule().VPrintf(channel, fileName, format, arguments);
  va_end(arguments);
}

void VPrintf(int channel, const char* fileName, const char* format, va_list arguments) {
  GlobalModule().VPrintf(channel, fileName, format, arguments);
}

void Write(int channel, const char* fileName, const void* data, size_t length) {
  GlobalModule().Write(channel, fileName, data, length);
}

bool SetOption(int channel, Option option, uintptr_t value) { return GlobalModule().SetOption(channel, option, value); }

void SetCallback(TextCallback callback) { GlobalModule().SetCallback(callback); }

void CloseFiles(bool closeAll) { GlobalModule().CloseFiles(closeAll); }
void CloseIdleFiles() { CloseFiles(false); }
void CloseAllFiles() { CloseFiles(true); }

int GetChannelCount() { return GlobalModule().GetChannelCount(); }

const char* GetOpenMode(int channel) { return GlobalModule().GetOpenMode(channel); }
HeaderFunction GetStartHeaderFunction(int channel) { return GlobalModule().GetStartHeaderFunction(channel); }
HeaderFunction GetDateHeaderFunction(int channel) { return GlobalModule().GetDateHeaderFunction(channel); }
int GetCloseAfterOpen(int channel) { return GlobalModule().GetCloseAfterOpen(channel); }
int GetCloseAfterIdle(int channel) { return GlobalModule().GetCloseAfterIdle(channel); }
std::string GetBaseFolder(int channel) { return GlobalModule().GetBaseFolder(channel); }
bool IsDisabled(int channel) { return GlobalModule().IsDisabled(channel); }
bool IsNoTimestamps(int channel) { return GlobalModule().IsNoTimestamps(channel); }

bool MakeFileName(int channel, const char* fileName, char* out, size_t size, bool createFolders) {
  return GlobalModule().MakeFileName(channel, fileName, out, size, createFolders);
}

bool Acquire(int channel) { return GlobalModule().Acquire(channel); }

void Release() { GlobalModule().Release(); }

void Shutdown() { GlobalModule().Shutdown(); }

// The start-up use of "Corvanta::Log" and its use of "Corvanta::Time" are
// taken with the base library's other module uses; this installs the work
// its shutdown does.
void Register() { Using::SetShutdown("Corvanta::Log", &Shutdown); }

namespace {
// Start-up registration, like the base library's other modules.
[[maybe_unused]] const bool g_registered = (Register(), true);
}  // namespace

}  // namespace Corvanta::Log
