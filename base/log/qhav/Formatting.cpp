#include "base/log/qhav/Formatting.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/log/qhav/ThreadState.h"
#include "base/log/qhav/internal/ThreadBuffers.h"
#include "base/time/Time.h"

namespace qhav::log {

namespace {

using internal::kTimestampSize;

template <typename T, size_t N>
struct ArrayWrapper {
  T data[N];
};

constexpr size_t kThreadIdSize = 65;

// One T per thread, made on first use and deleted when its thread ends. The
// main thread's are never deleted: a statement in another static object's
// destructor may still format.
template <typename T>
class PerThread {
 public:
  static T* Get() {
    if (t_value == nullptr) {
      t_value = new T();
      t_end.Arm();
    }
    return t_value;
  }
  static void Free() { delete std::exchange(t_value, nullptr); }

 private:
  struct End {
    void Arm() {}
    ~End() {
      if (gettid() != getpid()) {
        Free();
      }
    }
  };
  // A plain pointer has no destructor, so it can be read at any time.
  static inline thread_local T* t_value = nullptr;
  static inline thread_local End t_end;
};

using TimestampBuffer = PerThread<ArrayWrapper<char, kTimestampSize>>;
using ThreadIdBuffer = PerThread<ArrayWrapper<char, kThreadIdSize>>;
using ThreadStates = PerThread<ThreadState>;

// The main thread's state exists before main, as for every thread that
// logs from a static initializer.
[[maybe_unused]] ThreadState& g_mainThreadState = ThreadState::Current();

}  // namespace

ThreadState& ThreadState::Current() { return *ThreadStates::Get(); }

const char* FormatTimestamp() {
  char* out = TimestampBuffer::Get()->data;
  internal::FormatTimestampAt(Corvanta::Time::Now(), out);
  return out;
}

const char* FormatThreadId() {
  char* out = ThreadIdBuffer::Get()->data;
  pthread_t self = pthread_self();
  uintptr_t handle = 0;
  memcpy(&handle, &self, sizeof(handle) < sizeof(self) ? sizeof(handle) : sizeof(self));
  if (handle == 0) {
    snprintf(out, kThreadIdSize, "{Not-any-thread}");
  } else {
    snprintf(out, kThreadIdSize, "0x%jx", static_cast<uintmax_t>(handle));
  }
  return out;
}

namespace internal {

void FormatTimestampAt(Corvanta::Time time, char* out) {
  Corvanta::Time::Fields f;
  Corvanta::Time::ToFields(time, &f);
  char text[64];
  int n = snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06d", f.year, f.month, f.day, f.hour, f.minute,
                   f.second, f.nanosecond / 1000);
  size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), kTimestampSize - 1);
  memcpy(out, text, length);
  out[length] = '\0';
}

void FreeThreadBuffers() {
  TimestampBuffer::Free();
  ThreadIdBuffer::Free();
  ThreadStates::Free();
}

}  // namespace internal

}  // namespace qhav::log
