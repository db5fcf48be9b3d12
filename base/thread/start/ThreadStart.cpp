#include "base/thread/start/ThreadStart.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

// A sanitizer's thread start, when one is linked: it must run, and looking
// past the program for the C library's would skip a runtime linked into it.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

// Referenced by the base library's link options, so that this file is linked
// into every program that uses the library, whatever comes first on the line.
extern "C" const char qh_thread_start_linked = 1;

namespace Corvanta::Thread {
namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction NextCreate() {
  static const CreateFunction next = __interceptor_pthread_create
                                         ? __interceptor_pthread_create
                                         : reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

// The thread's signal stack, with an inaccessible page below it so that a
// handler that overflows it faults instead of writing over a neighbour. Freed
// when the start routine returns, and when the thread ends by pthread_exit or
// cancellation, which unwind through this frame.
class SignalStack {
 public:
  SignalStack() {
    if (HasSignalStack()) return;  // a sanitizer's runtime gave it one
    const size_t guard = size_t(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, guard + kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = kSignalStackBytes;
    if (mprotect(memory, guard, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, guard + kSignalStackBytes);
      return;
    }
    memory_ = memory;
    bytes_ = guard + kSignalStackBytes;
  }
  ~SignalStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, bytes_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  size_t bytes_ = 0;
};

struct StartRequest {
  void* (*routine)(void*);
  void* argument;
};

void* StartWithSignalStack(void* raw) {
  const StartRequest request = *static_cast<StartRequest*>(raw);
  delete static_cast<StartRequest*>(raw);
  SignalStack stack;
  return request.routine(request.argument);
}

}  // namespace

bool HasSignalStack() {
  stack_t current;
  return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

}  // namespace Corvanta::Thread

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
  using namespace Corvanta::Thread;
  CreateFunction next = NextCreate();
  if (!next) return EAGAIN;
  auto* request = new (std::nothrow) StartRequest{routine, argument};
  if (!request) return EAGAIN;
  const int result = next(thread, attributes, StartWithSignalStack, request);
  if (result != 0) delete request;
  return result;
}
