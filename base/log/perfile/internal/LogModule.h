#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log/perfile/PerFileLog.h"
#include "base/log/perfile/internal/NamePool.h"
#include "base/time/Time.h"

namespace Corvanta::Thread {
struct Object;
}

namespace Corvanta::Log::internal {

struct ChannelOptions {
  const char* openMode = nullptr;
  HeaderFunction startHeader = nullptr;
  HeaderFunction dateHeader = nullptr;
  bool disabled = false;
  bool noTimestamps = false;
  int closeAfterOpenMs = 0;
  int closeAfterIdleMs = 0;
  std::string baseFolder;  // '/' separators; empty: none of its own
};

struct FileSlot {
  size_t name = NamePool::kNone;  // the caller's relative name: the key
  size_t path = NamePool::kNone;
  FILE* file = nullptr;
  int channel = 0;
  uint32_t openTick = 0;
  uint32_t lastWriteTick = 0;
  bool startHeaderWritten = false;
  bool rawMode = false;
};

// The whole state of the per-file logs. The process uses one instance
// behind the free functions; tests make their own with a base folder and a
// flush pass interval of their choosing.
class LogModule {
 public:
  struct Config {
    std::string baseFolder;  // channel 0's default, ends in '/'
    uint32_t flushPassMs = 5001;
    uint32_t flushSleepMs = 100;
  };

  explicit LogModule(Config config);
  ~LogModule();
  LogModule(const LogModule&) = delete;
  LogModule& operator=(const LogModule&) = delete;

  // Starts the module on first use; false after shutdown. A true result
  // holds the module's mutex until Release.
  bool Acquire(int channel);
  void Release();

  void VPrintf(int channel, const char* fileName, const char* format, va_list arguments)
      __attribute__((format(printf, 4, 0)));
  void Write(int channel, const char* fileName, const void* data, size_t length);
  bool SetOption(int channel, Option option, uintptr_t value);
  void SetCallback(TextCallback callback);
  void CloseFiles(bool closeAll);
  int GetChannelCount();

  const char* GetOpenMode(int channel);
  HeaderFunction GetStartHeaderFunction(int channel);
  HeaderFunction GetDateHeaderFunction(int channel);
  int GetCloseAfterOpen(int channel);
  int GetCloseAfterIdle(int channel);
  std::string GetBaseFolder(int channel);
  bool IsDisabled(int channel);
  bool IsNoTimestamps(int channel);

  bool MakeFileName(int channel, const char* fileName, char* out, size_t size, bool createFolders);
  Time StartTime() const { return m_startTime; }

  void Shutdown();

  // For tests: the slot holding a name, or -1.
  int FindSlotOf(const char* fileName);
  bool IsSlotOpen(int slot);

 private:
  enum : int { kNotStarted = 0, kRunning = 1, kStarting = 2, kShutDown = -1 };

  static int32_t FlushThreadMain(void* self);

  void Start();
  void GrowChannels(int channel);
  const ChannelOptions& Channel0() const { return m_channels[0]; }
  // Unlocked forms; the caller holds the mutex and covered the channel.
  const char* OpenModeOf(int channel) const;
  HeaderFunction StartHeaderOf(int channel) const;
  HeaderFunction DateHeaderOf(int channel) const;
  int CloseAfterOpenOf(int channel) const;
  int CloseAfterIdleOf(int channel) const;
  bool DisabledOf(int channel) const;
  bool NoTimestampsOf(int channel) const;
  bool MakeFileNameLocked(int channel, const char* fileName, char* out, size_t size, bool createFolders);

  int FindSlot(const char* fileName, uint32_t now);
  bool OpenFile(int channel, const char* fileName, FILE** file, int* slot, bool raw);
  void CloseSlot(FileSlot& slot);
  void WriteTimestamp(FILE* file);
  void StoreNames(FileSlot& slot, const char* name, const char* path);

  Config m_config;
  std::atomic<int> m_runState{kNotStarted};
  Time m_startTime;
  FileSlot m_slots[kFileSlotCount];
  std::vector<ChannelOptions> m_channels;
  pthread_mutex_t m_mutex;
  bool m_mutexReady = false;
  Thread::Object* m_flushThread = nullptr;
  std::atomic<bool> m_flushStarted{false};
  std::atomic<bool> m_flushFinished{false};
  TextCallback m_callback = nullptr;
  NamePool m_pool;
};

// The folder that contains the application bundle, ending in '/'.
std::string DefaultBaseFolder();

// The module writing a header right now (on this thread), else null.
const LogModule* CurrentHeaderModule();

// The process's module behind the free functions.
LogModule& GlobalModule();

}  // namespace Corvanta::Log::internal
