/*
 * Writes text and raw data to log files picked by name, with a channel number on each write whose
 * options decide open mode, headers, timestamps and folder. Writers, queries and option changes
 * pass through Acquire, which starts the module on first use, takes the mutex and grows the
 * channel table, and they finish with Release. A write then finds or opens a slot in a fixed
 * table, adds a header if one is due and a timestamp if wanted, and flushes. Options a channel
 * leaves unset fall back to channel 0. A background thread closes old or idle files, and Shutdown
 * joins it before emptying the tables.
 */
#include "base/log/perfile/internal/LogModule.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file/File.h"
#include "base/lock/Mutex.h"
#include "base/string/Path.h"
#include "base/thread/Thread.h"
#include "platform/bundle/Bundle.h"

namespace Corvanta::Log::internal {

namespace {

constexpr size_t kMaxNameLength = 1023;
constexpr size_t kMaxPrefixLength = 511;
// Must exceed the longest expansion in a file name. "%T" yields 6 + 1 + 6 = 13 characters, so a
// path that passes the room check still fits after any one expansion.
constexpr size_t kMinExpansionRoom = 20;
constexpr size_t kCallbackTextSize = 1024;
constexpr size_t kFlushThreadStack = 64 * 1024;
// Must be greater than kCallbackChannel, since Start fills the entries up to and including that
// index without growing the table.
constexpr int kInitialChannels = 6;
constexpr int kSmallTableLimit = 5;

// The module whose header is being written, so that the default header
// functions (which take no arguments) use its start time.
thread_local const LogModule* t_headerModule = nullptr;

void ToForwardSlashes(std::string& text) {
  for (char& c : text) {
    if (c == '\\') {
      c = '/';
    }
  }
}

}  // namespace

const LogModule* CurrentHeaderModule() { return t_headerModule; }

// Keeps the final slash: "/opt/Some.app" gives "/opt/". With no slash in the path the result is
// empty, and relative log names then resolve against the current directory.
std::string DefaultBaseFolder() {
  std::string bundle = platform::bundle::MainBundlePath();
  std::string anchor = bundle;
  if (anchor.empty()) {
    // Outside any bundle (tools, tests): beside the executable.
    anchor = platform::bundle::ExecutablePath();
  }
  size_t slash = anchor.find_last_of('/');
  if (slash == std::string::npos) {
    return std::string();
  }
  return anchor.substr(0, slash + 1);
}

LogModule::LogModule(Config config) : m_config(std::move(config)) {}

LogModule::~LogModule() {
  Shutdown();
  // The mutex exists only if Start ran. A module that was never used has nothing to destroy.
  if (m_mutexReady) {
    Lock::DestroyMutex(&m_mutex);
  }
}

// One caller wins the exchange and does the setup; others yield until it leaves kStarting, so none
// of them returns to a half-built module. After a shutdown the exchange fails as well and nothing
// is started, which is why Acquire looks at the state again afterwards.
void LogModule::Start() {
  int expected = kNotStarted;
  if (!m_runState.compare_exchange_strong(expected, kStarting)) {
    while (m_runState.load() == kStarting) {
      sched_yield();
    }
    return;
  }
  m_startTime = Time::Now();
  Lock::InitMutex(&m_mutex);
  m_mutexReady = true;

  // Channel 0 is where the fallbacks of all other channels end, so it gets a value for both
  // headers, both time limits and the open mode.
  ChannelOptions defaults;
  defaults.openMode = "a";
  defaults.startHeader = MakeStartHeader;
  defaults.dateHeader = MakeDateHeader;
  defaults.closeAfterOpenMs = 30000;
  defaults.closeAfterIdleMs = 15000;
  defaults.baseFolder = m_config.baseFolder;
  ToForwardSlashes(defaults.baseFolder);
  m_channels.assign(kInitialChannels, ChannelOptions());
  m_channels[0] = defaults;
  // Copies of channel 0 apart from their folder, which they take from
  // channel 0 so that a later change of its folder reaches them too.
  for (int channel = 1; channel <= kCallbackChannel; ++channel) {
    m_channels[channel] = defaults;
    m_channels[channel].baseFolder.clear();
  }
  // Zero would mean "unset" and fall back to channel 0's 30000, so 1 is the shortest limit that
  // can be asked for. Files of these channels close at the first flush pass that finds them more
  // than 1 ms old.
  m_channels[1].closeAfterOpenMs = 1;
  m_channels[2].closeAfterOpenMs = 1;
  m_channels[3].disabled = true;

  // Published only once the mutex and channels are ready, as other threads go ahead when they see
  // it. It also has to come before the thread is created, because FlushThreadMain leaves its loop
  // as soon as the state is not kRunning.
  m_runState.store(kRunning);
  if (Thread::Create(&LogModule::FlushThreadMain, this, &m_flushThread, "", false, kFlushThreadStack)) {
    m_flushStarted = true;
  }
}

// On true the caller owns the mutex and m_channels[channel] exists, so the unlocked helpers may
// index it. On false nothing is held and Release must not be called.
bool LogModule::Acquire(int channel) {
  if (channel < 0) {
    return false;
  }
  if (m_runState.load() != kRunning) {
    if (m_runState.load() < 0) {
      return false;
    }
    Start();
    if (m_runState.load() != kRunning) {
      return false;
    }
  }
  Lock::Lock(&m_mutex);
  // Checked again under the mutex: a shutdown may have run meanwhile.
  if (m_runState.load() != kRunning) {
    Lock::Unlock(&m_mutex);
    return false;
  }
  GrowChannels(channel);
  return true;
}

void LogModule::Release() { Lock::Unlock(&m_mutex); }

// Added entries have every option unset and so behave like channel 0. Asking for channel 9 makes a
// table of 10. Growth can move the entries, so a reference to one must not be kept across a call
// to this.
void LogModule::GrowChannels(int channel) {
  if (channel < static_cast<int>(m_channels.size())) {
    return;
  }
  m_channels.resize(channel < kSmallTableLimit ? kInitialChannels : static_cast<size_t>(channel) + 1);
}

int32_t LogModule::FlushThreadMain(void* argument) {
  auto* self = static_cast<LogModule*>(argument);
  uint32_t lastPass = Time::GetTickMs();
  while (self->m_runState.load() == kRunning) {
    // Sleeps in short steps rather than for a whole pass interval, so that Shutdown, which joins
    // this thread, does not wait long.
    Thread::Sleep(self->m_config.flushSleepMs);
    uint32_t now = Time::GetTickMs();
    if (now - lastPass >= self->m_config.flushPassMs) {
      // CloseFiles acquires again while this thread already holds the mutex, so the mutex has to
      // allow nested locking by its owner, with one Release for each Acquire.
      if (self->Acquire(0)) {
        self->CloseFiles(false);
        self->Release();
      }
      lastPass = now;
    }
  }
  self->m_flushFinished = true;
  return 0;
}

// Moves any live state to kShutDown exactly once. A start in progress is waited out first, since
// its thread and tables would otherwise appear after the cleanup. If the exchange fails, it
// reloads state and the loop judges the new value.
void LogModule::Shutdown() {
  int state = m_runState.load();
  while (state >= 0) {
    if (state == kStarting) {
      sched_yield();
      state = m_runState.load();
      continue;
    }
    if (m_runState.compare_exchange_weak(state, kShutDown)) {
      break;
    }
  }
  // Here state holds what was replaced. Not started means there is no mutex, thread or file to
  // clean up; already shut down means another call has taken on that work.
  if (state != kRunning) {
    return;
  }
  // Joined before the mutex is taken: the flush thread may be waiting for that mutex, and holding
  // it here would block both for good.
  if (m_flushThread != nullptr) {
    Thread::Wait(m_flushThread);
    Thread::Release(m_flushThread);
    m_flushThread = nullptr;
  }
  // A writer that got the mutex before the state changed finishes first.
  // The mutex itself stays valid: a late caller may still try to take it.
  Lock::Lock(&m_mutex);
  for (FileSlot& slot : m_slots) {
    CloseSlot(slot);
    slot = FileSlot();
  }
  m_channels.clear();
  m_channels.shrink_to_fit();
  m_pool = NamePool();
  Lock::Unlock(&m_mutex);
}

const char* LogModule::OpenModeOf(int channel) const {
  const char* mode = m_channels[channel].openMode;
  return mode != nullptr && mode[0] != '\0' ? mode : Channel0().openMode;
}

// Null means "use channel 0's", so a single channel cannot switch its header off this way. Null on
// channel 0 itself leaves the header out for channels without their own.
HeaderFunction LogModule::StartHeaderOf(int channel) const {
  HeaderFunction f = m_channels[channel].startHeader;
  return f != nullptr ? f : Channel0().startHeader;
}

HeaderFunction LogModule::DateHeaderOf(int channel) const {
  HeaderFunction f = m_channels[channel].dateHeader;
  return f != nullptr ? f : Channel0().dateHeader;
}

int LogModule::CloseAfterOpenOf(int channel) const {
  int ms = m_channels[channel].closeAfterOpenMs;
  return ms != 0 ? ms : Channel0().closeAfterOpenMs;
}

int LogModule::CloseAfterIdleOf(int channel) const {
  int ms = m_channels[channel].closeAfterIdleMs;
  return ms != 0 ? ms : Channel0().closeAfterIdleMs;
}

// The flags are combined, not overridden: setting one on channel 0 affects all channels, and a
// channel cannot opt out of it.
bool LogModule::DisabledOf(int channel) const { return m_channels[channel].disabled || Channel0().disabled; }

bool LogModule::NoTimestampsOf(int channel) const {
  return m_channels[channel].noTimestamps || Channel0().noTimestamps;
}

void LogModule::VPrintf(int channel, const char* fileName, const char* format, va_list arguments) {
  if (fileName == nullptr || format == nullptr || !Acquire(channel)) {
    return;
  }
  if (!DisabledOf(channel)) {
    if (channel == kCallbackChannel) {
      if (m_callback != nullptr) {
        // Longer text is cut to 1023 characters plus the terminator. The callback runs with the
        // module's mutex held, so a slow one holds up other threads that log.
        char text[kCallbackTextSize];
        vsnprintf(text, sizeof(text), format, arguments);
        m_callback(fileName, text);
      }
    } else {
      FILE* file = nullptr;
      int slot = -1;
      if (OpenFile(channel, fileName, &file, &slot, false)) {
        if (!NoTimestampsOf(channel)) {
          WriteTimestamp(file);
        }
        vfprintf(file, format, arguments);
        // Files stay open for a while; a crash must not lose what
        // was written.
        fflush(file);
        m_slots[slot].lastWriteTick = Time::GetTickMs();
      }
    }
  }
  Release();
}

// Uses the raw open mode, and the timestamp still precedes the data unless the channel turns it
// off. Empty or null data still opens the file and writes that timestamp. The callback channel
// takes formatted text only, so data sent to it is dropped.
void LogModule::Write(int channel, const char* fileName, const void* data, size_t length) {
  if (fileName == nullptr || !Acquire(channel)) {
    return;
  }
  if (!DisabledOf(channel) && channel != kCallbackChannel) {
    FILE* file = nullptr;
    int slot = -1;
    if (OpenFile(channel, fileName, &file, &slot, true)) {
      if (!NoTimestampsOf(channel)) {
        WriteTimestamp(file);
      }
      if (length > 0 && data != nullptr) {
        fwrite(data, 1, length, file);
      }
      fflush(file);
      m_slots[slot].lastWriteTick = Time::GetTickMs();
    }
  }
  Release();
}

bool LogModule::SetOption(int channel, Option option, uintptr_t value) {
  if (!Acquire(channel)) {
    return false;
  }
  ChannelOptions& options = m_channels[channel];
  bool known = true;
  switch (option) {
    case OPTION_OPEN_MODE:
      // Only the pointer is stored, so the string must outlive its use by the module. The base
      // folder below is copied instead.
      options.openMode = reinterpret_cast<const char*>(value);
      break;
    case OPTION_START_HEADER:
      options.startHeader = reinterpret_cast<HeaderFunction>(value);
      break;
    case OPTION_DATE_HEADER:
      options.dateHeader = reinterpret_cast<HeaderFunction>(value);
      break;
    case OPTION_DISABLED:
      options.disabled = value != 0;
      break;
    case OPTION_NO_TIMESTAMPS:
      options.noTimestamps = value != 0;
      break;
    case OPTION_CLOSE_AFTER_OPEN:
      options.closeAfterOpenMs = static_cast<int>(value);
      break;
    case OPTION_CLOSE_AFTER_IDLE:
      options.closeAfterIdleMs = static_cast<int>(value);
      break;
    case OPTION_BASE_FOLDER: {
      const char* folder = reinterpret_cast<const char*>(value);
      options.baseFolder = folder != nullptr ? folder : "";
      ToForwardSlashes(options.baseFolder);
      break;
    }
    default:
      known = false;
      break;
  }
  Release();
  return known;
}

void LogModule::SetCallback(TextCallback callback) {
  if (Acquire(0)) {
    m_callback = callback;
    Release();
  }
}

// Closing keeps the slot's name and header flag, so a later write to the same name finds the slot
// and reopens the file.
void LogModule::CloseFiles(bool closeAll) {
  if (!Acquire(0)) {
    return;
  }
  uint32_t now = Time::GetTickMs();
  for (FileSlot& slot : m_slots) {
    if (slot.file == nullptr) {
      continue;
    }
    GrowChannels(slot.channel);
    // Unsigned subtraction stays right when the tick counter wraps: opened at 4294967000 and
    // checked at 704 gives an age of 1000. A limit of -1 converts to the largest uint32_t, which
    // no age exceeds, so that limit never closes the file.
    bool close = closeAll || now - slot.openTick > static_cast<uint32_t>(CloseAfterOpenOf(slot.channel)) ||
                 now - slot.lastWriteTick > static_cast<uint32_t>(CloseAfterIdleOf(slot.channel));
    if (close) {
      CloseSlot(slot);
    }
  }
  Release();
}

int LogModule::GetChannelCount() {
  if (!Acquire(kCallbackChannel)) {
    return 0;
  }
  int count = static_cast<int>(m_channels.size());
  Release();
  return count;
}

// Evaluates the expression under the mutex and copies the result out before releasing it. The
// fallback is returned for a negative channel or after shutdown.
#define QH_LOG_QUERY(Type, Name, Expression, Fallback) \
  Type LogModule::Name(int channel) {                  \
    if (!Acquire(channel)) {                           \
      return Fallback;                                 \
    }                                                  \
    Type value = Expression;                           \
    Release();                                         \
    return value;                                      \
  }

QH_LOG_QUERY(const char*, GetOpenMode, OpenModeOf(channel), nullptr)
QH_LOG_QUERY(HeaderFunction, GetStartHeaderFunction, StartHeaderOf(channel), nullptr)
QH_LOG_QUERY(HeaderFunction, GetDateHeaderFunction, DateHeaderOf(channel), nullptr)
QH_LOG_QUERY(int, GetCloseAfterOpen, CloseAfterOpenOf(channel), 0)
QH_LOG_QUERY(int, GetCloseAfterIdle, CloseAfterIdleOf(channel), 0)
QH_LOG_QUERY(bool, IsDisabled, DisabledOf(channel), true)
QH_LOG_QUERY(bool, IsNoTimestamps, NoTimestampsOf(channel), false)
QH_LOG_QUERY(std::string, GetBaseFolder,
             m_channels[channel].baseFolder.empty() ? Channel0().baseFolder : m_channels[channel].baseFolder,
             std::string())

#undef QH_LOG_QUERY

bool LogModule::MakeFileName(int channel, const char* fileName, char* out, size_t size, bool createFolders) {
  if (!Acquire(channel)) {
    return false;
  }
  bool made = MakeFileNameLocked(channel, fileName, out, size, createFolders);
  Release();
  return made;
}

// Builds prefix, folder part and expanded file part in that order. The caller must hold the mutex
// and have covered the channel, as with the other unlocked helpers. Overlong input is cut rather
// than refused, so true does not promise a complete name.
bool LogModule::MakeFileNameLocked(int channel, const char* fileName, char* out, size_t size, bool createFolders) {
  if (out == nullptr || size == 0 || fileName == nullptr) {
    return false;
  }
  std::string name(fileName, strnlen(fileName, kMaxNameLength));
  ToForwardSlashes(name);
  size_t slash = name.find_last_of('/');
  bool hasFolder = slash != std::string::npos;
  std::string folderPart = hasFolder ? name.substr(0, slash) : std::string();
  const char* filePart = name.c_str() + (hasFolder ? slash + 1 : 0);

  // Judged on the whole name so that "/x.log" (a folder part of "") counts
  // as absolute too.
  std::string prefix;
  if (!File::IsAbsolutePath(name.c_str())) {
    const std::string& base0 = Channel0().baseFolder;
    const std::string& own = m_channels[channel].baseFolder;
    // A relative folder of the channel's own is placed below an absolute one of channel 0:
    // "/data/" and "net" give "/data/net". If its own folder is absolute, or channel 0's is not,
    // the channel's own is used alone.
    if (channel == 0 || own.empty()) {
      prefix = base0;
    } else if (File::IsAbsolutePath(base0.c_str()) && !File::IsAbsolutePath(own.c_str())) {
      prefix = Path::Join(base0, own);
    } else {
      prefix = own;
    }
  }
  if (prefix.size() > kMaxPrefixLength) {
    prefix.resize(kMaxPrefixLength);
  }

  // Folders are joined with a '/' even when a base folder set through the
  // options lacks its final one.
  std::string path = hasFolder ? Path::Join(prefix, folderPart) + "/" : prefix;
  if (!hasFolder && !path.empty() && path.back() != '/') {
    path += '/';
  }
  // A path of just "/" is the root and needs no creating. The final slash is taken off before the
  // call.
  if (createFolders && path.size() > 1) {
    std::string folder = path.substr(0, path.size() - 1);
    File::CreateDirectory(folder.c_str(), true, true);
  }

  Time::Fields start;
  Time::ToFields(m_startTime, &start);
  // Only the file part is expanded; a '%' in a folder stays as it is. The module's start time is
  // used, not the current one, so a name maps to the same file for the whole run. With a 1024-byte
  // buffer, copying stops once the path reaches 1004 characters.
  for (const char* p = filePart; *p != '\0' && size > path.size() + kMinExpansionRoom; ++p) {
    if (*p != '%') {
      path += *p;
      continue;
    }
    char expansion[32];
    switch (p[1]) {
      case 'Y':
        snprintf(expansion, sizeof(expansion), "%02d%02d%02d", start.year % 100, start.month, start.day);
        path += expansion;
        break;
      case 'T':
        snprintf(expansion, sizeof(expansion), "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month, start.day,
                 start.hour, start.minute, start.second);
        path += expansion;
        break;
      case '%':
        path += '%';
        break;
      case '\0':
        break;
      default:
        break;  // an unknown sequence is dropped
    }
    // A lone '%' at the end must leave the loop here: the two increments that follow would step
    // past the terminator.
    if (p[1] == '\0') {
      break;
    }
    ++p;
  }
  ToForwardSlashes(path);
  size_t n = path.size() < size - 1 ? path.size() : size - 1;
  memcpy(out, path.data(), n);
  out[n] = '\0';
  return true;
}

// Prefers the slot already holding the name, then an unused one, then the closed slot written
// longest ago, and takes an open file's slot only when all are open. The caller must hold the
// mutex.
int LogModule::FindSlot(const char* fileName, uint32_t now) {
  for (int i = 0; i < kFileSlotCount; ++i) {
    if (m_slots[i].name != NamePool::kNone && strcmp(m_pool.Get(m_slots[i].name), fileName) == 0) {
      return i;
    }
  }
  for (int i = 0; i < kFileSlotCount; ++i) {
    if (m_slots[i].name == NamePool::kNone) {
      return i;
    }
  }
  for (bool open : {false, true}) {
    int best = -1;
    uint32_t bestAge = 0;
    for (int i = 0; i < kFileSlotCount; ++i) {
      if ((m_slots[i].file != nullptr) != open) {
        continue;
      }
      uint32_t age = now - m_slots[i].lastWriteTick;
      if (best < 0 || age > bestAge) {
        best = i;
        bestAge = age;
      }
    }
    if (best >= 0) {
      CloseSlot(m_slots[best]);
      return best;
    }
  }
  return 0;
}

// Both offsets are cleared first so that the slot's old strings no longer count among those in use
// when the pool is handed the offset fields of all slots.
void LogModule::StoreNames(FileSlot& slot, const char* name, const char* path) {
  slot.name = NamePool::kNone;
  slot.path = NamePool::kNone;
  auto live = [&] {
    std::vector<size_t*> offsets;
    for (FileSlot& s : m_slots) {
      offsets.push_back(&s.name);
      offsets.push_back(&s.path);
    }
    return offsets;
  };
  slot.name = m_pool.Store(name, live());
  slot.path = m_pool.Store(path, live());
}

bool LogModule::OpenFile(int channel, const char* fileName, FILE** file, int* slotIndex, bool raw) {
  uint32_t now = Time::GetTickMs();
  int index = FindSlot(fileName, now);
  FileSlot& slot = m_slots[index];
  // An open file is reused only for the same kind of write. Switching between text and raw closes
  // it and opens it again, since the two may need different modes.
  if (slot.file != nullptr) {
    if (slot.rawMode == raw) {
      *file = slot.file;
      *slotIndex = index;
      return true;
    }
    CloseSlot(slot);
  }
  // Kept up to date on every open, so that a reopened slot never serves a
  // write of the other kind.
  slot.rawMode = raw;

  char path[1024];
  MakeFileNameLocked(channel, fileName, path, sizeof(path), true);
  StoreNames(slot, fileName, path);
  slot.openTick = now;
  slot.lastWriteTick = now;
  slot.channel = channel;

  const char* mode = raw ? "ab" : OpenModeOf(channel);
  // Only append modes can continue an existing file, so any other mode counts as new. The probe
  // has to come before the real open, which would create the file.
  bool isNew = true;
  if (mode[0] == 'a') {
    if (FILE* probe = fopen(path, "re")) {
      isNew = false;
      fclose(probe);
    }
  }
  // Close-on-exec ("e"), whatever mode the channel names: a program the
  // process starts must not inherit its logs.
  char modeOnExec[16];
  // At most 12 characters of the mode, the 'e' and the terminator take 14 of the 16 bytes. "ab"
  // becomes "abe".
  snprintf(modeOnExec, sizeof modeOnExec, "%.12se", mode);
  slot.file = fopen(path, modeOnExec);
  // The slot keeps its name but has no file, so the next write to that name tries the open again.
  if (slot.file == nullptr) {
    return false;
  }

  HeaderFunction header = nullptr;
  // The flag outlives CloseSlot, so a file closed for age and reopened for appending gets no
  // second start header. If it was removed in the meantime, the new file gets the date header.
  if (!slot.startHeaderWritten) {
    header = StartHeaderOf(channel);
    slot.startHeaderWritten = true;
  } else if (isNew) {
    header = DateHeaderOf(channel);
  }
  if (header != nullptr) {
    t_headerModule = this;
    // The header function hands over a malloc'ed string, freed below, or null for no header. It
    // runs with the mutex held.
    char* text = header();
    t_headerModule = nullptr;
    if (text != nullptr) {
      fputs(text, slot.file);
      free(text);
    }
  }
  *file = slot.file;
  *slotIndex = index;
  return true;
}

void LogModule::CloseSlot(FileSlot& slot) {
  if (slot.file != nullptr) {
    fclose(slot.file);
    slot.file = nullptr;
  }
}

void LogModule::WriteTimestamp(FILE* file) {
  Time::Fields now;
  Time::ToFields(Time::Now(), &now);
  // Dividing by 100000 turns nanoseconds into tenths of a millisecond, 0 to 9999, which fits the
  // four digits: 123456789 prints as ".1234".
  fprintf(file, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second, now.nanosecond / 100000);
}

int LogModule::FindSlotOf(const char* fileName) {
  int found = -1;
  if (Acquire(0)) {
    for (int i = 0; i < kFileSlotCount; ++i) {
      if (m_slots[i].name != NamePool::kNone && strcmp(m_pool.Get(m_slots[i].name), fileName) == 0) {
        found = i;
      }
    }
    Release();
  }
  return found;
}

bool LogModule::IsSlotOpen(int slot) {
  bool open = false;
  // The range is tested before Acquire, so a bad index neither starts the module nor leaves the
  // mutex held.
  if (slot >= 0 && slot < kFileSlotCount && Acquire(0)) {
    open = m_slots[slot].file != nullptr;
    Release();
  }
  return open;
}

}  // namespace Corvanta::Log::internal
