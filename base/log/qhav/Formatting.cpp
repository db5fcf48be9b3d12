#include "base/log/qhav/Formatting.h"

#include <pthread.h>

#include <algorithm>
#include <boost/thread/tss.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Never destroyed: a statement in another static object's destructor may
// still format.
boost::thread_specific_ptr<ArrayWrapper<char, kTimestampSize>>& TimestampBuffer() {
    static auto* const buffer = new boost::thread_specific_ptr<ArrayWrapper<char, kTimestampSize>>();
    return *buffer;
}

boost::thread_specific_ptr<ArrayWrapper<char, kThreadIdSize>>& ThreadIdBuffer() {
    static auto* const buffer = new boost::thread_specific_ptr<ArrayWrapper<char, kThreadIdSize>>();
    return *buffer;
}

boost::thread_specific_ptr<ThreadState>& ThreadStates() {
    static auto* const states = new boost::thread_specific_ptr<ThreadState>();
    return *states;
}

template <typename T>
T* GetOrCreate(boost::thread_specific_ptr<T>& slot) {
    T* value = slot.get();
    if (value == nullptr) {
        value = new T();
        slot.reset(value);
    }
    return value;
}

// The main thread's state exists before main, as for every thread that
// logs from a static initializer.
[[maybe_unused]] ThreadState& g_mainThreadState = ThreadState::Current();

}  // namespace

ThreadState& ThreadState::Current() {
    return *GetOrCreate(ThreadStates());
}

const char* FormatTimestamp() {
    char* out = GetOrCreate(TimestampBuffer())->data;
    internal::FormatTimestampAt(Corvanta::Time::Now(), out);
    return out;
}

const char* FormatThreadId() {
    char* out = GetOrCreate(ThreadIdBuffer())->data;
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
    int n = snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06d", f.year, f.month, f.day,
                     f.hour, f.minute, f.second, f.nanosecond / 1000);
    size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), kTimestampSize - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

void FreeThreadBuffers() {
    TimestampBuffer().reset();
    ThreadIdBuffer().reset();
    ThreadStates().reset();
}

}  // namespace internal

}  // namespace qhav::log
