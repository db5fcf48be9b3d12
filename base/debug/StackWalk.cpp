#include "base/debug/StackWalk.h"

#define UNW_LOCAL_ONLY
#include <fcntl.h>
#include <libunwind.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "base/debug/SafeFormat.h"
#include "base/debug/ThreadSuspension.h"

namespace Corvanta::Debug {
namespace {

// A guard against a corrupt stack that loops: far deeper than any real stack.
constexpr uint32_t kMaxSteps = 1u << 20;

size_t HeadOf(size_t capacity) {
    // The tail is three quarters, computed as the report format always has.
    size_t tail = size_t(float(capacity) * 0.75f);
    return capacity - tail;
}

void ReadTextFile(const char* path, char* buffer, size_t size) {
    if (!size) return;
    buffer[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, buffer, size - 1);
    close(fd);
    if (n <= 0) return;
    buffer[n] = '\0';
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
}

}  // namespace

void KeepHeadAndTail(const StackFrame& frame, uint32_t index, StackFrame* frames, size_t capacity) {
    StackFrame f = frame;
    f.index = index;
    if (index < capacity) {
        frames[index] = f;
        return;
    }
    size_t head = HeadOf(capacity);
    if (head + 1 >= capacity) {
        if (capacity > head) frames[capacity - 1] = f;
        return;
    }
    memmove(&frames[head], &frames[head + 1], (capacity - head - 1) * sizeof(StackFrame));
    frames[capacity - 1] = f;
}

__attribute__((noinline)) size_t WalkThreadStack(uint32_t thread, uint32_t skip, StackFrame* frames,
                                                 size_t capacity) {
    if (!thread || !capacity) return 0;
    unw_context_t context;
    unw_cursor_t cursor;
    if (thread == CurrentThreadId()) {
        unw_getcontext(&context);
        if (unw_init_local(&cursor, &context) != 0) return 0;
        ++skip;  // this function's own frame
    } else {
        const ucontext_t* recorded = FindThreadContext(thread);
        if (!recorded) {
            frames[0] = StackFrame{};
            return 1;
        }
        memcpy(&context, recorded, sizeof(ucontext_t));
        if (unw_init_local2(&cursor, &context, UNW_INIT_SIGNAL_FRAME) != 0) {
            frames[0] = StackFrame{};
            frames[0].programCounter = uintptr_t(recorded->uc_mcontext.gregs[REG_RIP]);
            frames[0].stackPointer = uintptr_t(recorded->uc_mcontext.gregs[REG_RSP]);
            frames[0].framePointer = uintptr_t(recorded->uc_mcontext.gregs[REG_RBP]);
            return 1;
        }
    }
    uint32_t n = 0;
    for (uint32_t step = 0; step < kMaxSteps; ++step) {
        if (skip) {
            --skip;
        } else {
            unw_word_t ip = 0, sp = 0, fp = 0;
            unw_get_reg(&cursor, UNW_REG_IP, &ip);
            unw_get_reg(&cursor, UNW_REG_SP, &sp);
            unw_get_reg(&cursor, UNW_X86_64_RBP, &fp);
            if (!ip) break;
            StackFrame f{uintptr_t(ip), uintptr_t(fp), uintptr_t(sp), 0};
            KeepHeadAndTail(f, n, frames, capacity);
            ++n;
        }
        if (unw_step(&cursor) <= 0) break;
    }
    return n < capacity ? n : capacity;
}

bool IsMemoryReadable(uintptr_t address, size_t size) {
    char scratch[256];
    while (size) {
        size_t chunk = size < sizeof scratch ? size : sizeof scratch;
        iovec local{scratch, chunk};
        iovec remote{reinterpret_cast<void*>(address), chunk};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != ssize_t(chunk)) return false;
        address += chunk;
        size -= chunk;
    }
    return true;
}

void GetThreadName(uint32_t thread, char* buffer, size_t size) {
    char path[64];
    SafeFormat(path, sizeof path, "/proc/self/task/%u/comm", thread);
    ReadTextFile(path, buffer, size);
}

void GetProcessName(int32_t processId, char* buffer, size_t size) {
    char path[64];
    SafeFormat(path, sizeof path, "/proc/%d/comm", processId);
    ReadTextFile(path, buffer, size);
}

}  // namespace Corvanta::Debug
