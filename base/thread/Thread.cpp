/*
 * Runs POSIX threads behind reference-counted objects that can also stand for pool tasks. Create
 * makes an object with two references, one for the caller and one for the new thread; Trampoline
 * puts it in the thread's slot, waits out a suspended start, runs the entry and gives its
 * reference back. runState tells suspended, running and finished apart, while joinState lets one
 * waiter join and the others poll. Resume, Wait and Cancel on a pool task go through its worker,
 * because a task has no handle of its own.
 */
#include "base/thread/Thread.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "base/lock/CallOnce.h"
#include "base/module/Using.h"
#include "base/thread/ThreadLocalStorage.h"
#include "base/thread/internal/PoolWorker.h"
#include "base/thread/internal/SleepPieces.h"
#include "base/thread/internal/ThreadObject.h"
#include "base/thread/internal/ThreadRegistry.h"

namespace Corvanta::Thread {
namespace {

constexpr size_t kSystemNameLength = 15;

Lock::OnceGuard g_initGuard;
ThreadLocalStorage g_objectSlot;
std::atomic<Object*> g_main{nullptr};
std::atomic<size_t> g_defaultStackSize{0};

// The thread that calls Initialize first becomes Main. Its object has a single reference, no entry
// and no handle, since it was not started by Create.
void InitializeOnce(void*) {
  g_objectSlot.EnsureKey(nullptr);
  Object* main = internal::NewObject("Main", nullptr, nullptr, kRunning, 1);
  internal::RegistryInsert(main);
  g_objectSlot.Set(main);
  g_main.store(main, std::memory_order_release);
}

// The running thread's side of an object: finishing and giving back its
// reference also happen when the thread is cancelled, because cancellation
// unwinds the stack.
class RunningReference {
 public:
  explicit RunningReference(Object* object) : m_object(object) {}
  ~RunningReference() {
    // Must come before Release, which may free the object.
    m_object->runState.store(kFinished, std::memory_order_release);
    // TLS destructors run after this routine returns; none may find the
    // freed object through GetCurrent.
    g_objectSlot.Set(nullptr);
    Release(m_object);
  }

 private:
  Object* m_object;
};

// Its signal stack comes from the program's thread start (start/ThreadStart.h).
void* Trampoline(void* argument) {
  auto* self = static_cast<Object*>(argument);
  g_objectSlot.Set(self);
  if (self->name[0] != '\0') {
    // The system keeps at most 15 characters of a thread's name.
    char systemName[kSystemNameLength + 1];
    std::strncpy(systemName, self->name, kSystemNameLength);
    systemName[kSystemNameLength] = '\0';
    pthread_setname_np(pthread_self(), systemName);
  }
  RunningReference running(self);
  // The guard above already exists, so a cancel that lands in this poll still marks the object
  // finished and drops the thread's reference.
  while (self->runState.load(std::memory_order_acquire) == kSuspended) {
    usleep(1000);
  }
  // CancelDirect may have ended the poll by storing kFinished; then the entry must not run.
  if (self->runState.load(std::memory_order_acquire) == kRunning && self->entry != nullptr) {
    self->exitCode.store(self->entry(self->argument), std::memory_order_release);
  }
  // The return value is worked out before the guard is destroyed, so self is still valid even if
  // this thread holds the last reference.
  return reinterpret_cast<void*>(static_cast<intptr_t>(self->exitCode.load()));
}

void SleepMs(uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts it, nanosleep leaves the rest
  // in remaining, and the loop sleeps on with that.
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// A worker's own thread object carries poolWorker as well, so an object is a task only if the
// worker's thread is a different one.
bool IsPoolTask(const Object* object, ThreadPool::Worker** worker) {
  ThreadPool::Worker* w = object->poolWorker.load(std::memory_order_acquire);
  if (w == nullptr || w->thread == object) {
    return false;
  }
  *worker = w;
  return true;
}

// The registry's use of "Corvanta::Thread" is taken with the base library's
// other start-up uses; this installs the module's shutdown and makes the
// thread that runs static initialisation "Main".
struct ModuleSetUp {
  ModuleSetUp() {
    Using::SetShutdown("Corvanta::Thread", Shutdown);
    Initialize();
  }
} g_moduleSetUp;

}  // namespace

namespace internal {

// Puts the object and a copy of its name in one block, the name right behind the object: "Main"
// needs sizeof(Object) plus 5 bytes. A null name becomes an empty one.
Object* NewObject(const char* name, Entry entry, void* argument, int32_t runState, int32_t refCount) {
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  void* block = ::operator new(sizeof(Object) + length + 1);
  auto* object = new (block) Object();
  char* text = reinterpret_cast<char*>(object + 1);
  if (length > 0) {
    std::memcpy(text, name, length);
  }
  text[length] = '\0';
  object->name = text;
  object->entry = entry;
  object->argument = argument;
  object->runState.store(runState, std::memory_order_relaxed);
  object->refCount.store(refCount, std::memory_order_relaxed);
  return object;
}

void FreeObject(Object* object) {
  // The block came from plain operator new, so the destructor is called by hand; the name goes
  // with the block.
  object->~Object();
  ::operator delete(static_cast<void*>(object));
}

Object* NewTaskObject(Entry entry, void* argument, bool startSuspended, ThreadPool::Worker* worker) {
  Initialize();
  Object* task = NewObject(nullptr, entry, argument, startSuspended ? kSuspended : kRunning, 2);
  // Set before the registry insert, so that whoever finds the task there does not take it for a
  // thread.
  task->poolWorker.store(worker, std::memory_order_release);
  RegistryInsert(task);
  return task;
}

}  // namespace internal

void Initialize() { Lock::CallOnce(&g_initGuard, InitializeOnce, nullptr); }

void Shutdown() {
  ThreadPool::DestroyDefault();
  // The exchange gives the object to one caller only, so a second Shutdown finds null and frees
  // nothing.
  Object* main = g_main.exchange(nullptr, std::memory_order_acq_rel);
  if (main != nullptr) {
    if (g_objectSlot.Get() == main) {
      g_objectSlot.Set(nullptr);
    }
    internal::RegistryRemove(main);
    internal::FreeObject(main);
  }
}

bool Create(Entry entry, void* argument, Object** out, const char* name, bool startSuspended, size_t stackSize) {
  Initialize();
  Object* object = internal::NewObject(name, entry, argument, startSuspended ? kSuspended : kRunning, 2);
  internal::RegistryInsert(object);
  // Filled in before the thread starts, so the entry can already find its own object there.
  if (out != nullptr) {
    *out = object;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 0 asks for the size given to SetDefaultStackSize; if that is 0 too, the system's own default
  // stands.
  if (stackSize == 0) {
    stackSize = g_defaultStackSize.load(std::memory_order_relaxed);
  }
  if (stackSize > 0) {
    pthread_attr_setstacksize(&attributes, stackSize);
  }
  pthread_t handle;
  const int result = pthread_create(&handle, &attributes, Trampoline, object);
  pthread_attr_destroy(&attributes);
  // No thread has taken up the second reference, so the object is freed outright instead of
  // through Release.
  if (result != 0) {
    internal::RegistryRemove(object);
    internal::FreeObject(object);
    if (out != nullptr) {
      *out = nullptr;
    }
    return false;
  }
  // Read only by holders of a reference taken after this point, and by the
  // last Release, which the reference count orders after this store.
  object->handle = handle;
  object->hasHandle = true;
  return true;
}

bool CreateDetached(Entry entry, void* argument, const char* name) {
  Object* object = nullptr;
  const bool created = Create(entry, argument, &object, name, false, 0);
  if (created) {
    // Gives up the caller's reference; the running thread's own keeps the object alive until it
    // ends.
    Release(object);
  }
  return created;
}

bool Resume(Object* object) {
  if (object == nullptr) {
    return true;
  }
  ThreadPool::Worker* worker = nullptr;
  if (!IsPoolTask(object, &worker)) {
    return ResumeDirect(object);
  }
  int32_t suspended = kSuspended;
  // The exchange succeeds for one caller only, so the worker is signalled once, and a task that is
  // already running or finished keeps its state.
  if (worker->currentTask.load(std::memory_order_acquire) == object &&
      object->runState.compare_exchange_strong(suspended, kRunning, std::memory_order_acq_rel)) {
    worker->start.Signal();
  }
  return true;
}

bool ResumeDirect(Object* object) {
  if (object != nullptr) {
    object->runState.store(kRunning, std::memory_order_release);
  }
  return true;
}

bool Wait(Object* object) {
  if (object == nullptr || object->runState.load(std::memory_order_acquire) < 0) {
    return true;
  }
  ThreadPool::Worker* worker = nullptr;
  if (IsPoolTask(object, &worker)) {
    if (worker->currentTask.load(std::memory_order_acquire) == object) {
      worker->idle.Wait();
      // Pass the wake-up on, so that every waiter of this task returns.
      worker->idle.Signal();
    }
    return true;
  }
  if (!object->hasHandle) {
    return false;
  }
  uint8_t notJoined = 0;
  // joinState goes from 0 to 1 while the first waiter joins, then to 2, because a thread may be
  // joined only once. The others poll until it leaves 1. A failed join puts back 0, so a later
  // Wait can try again.
  if (object->joinState.compare_exchange_strong(notJoined, 1, std::memory_order_acq_rel)) {
    if (pthread_join(object->handle, nullptr) != 0) {
      object->joinState.store(0, std::memory_order_release);
      return false;
    }
    object->joinState.store(2, std::memory_order_release);
    return true;
  }
  while (object->joinState.load(std::memory_order_acquire) == 1) {
    usleep(1000);
  }
  return object->joinState.load(std::memory_order_acquire) == 2;
}

void Release(Object* object) {
  if (object == nullptr) {
    return;
  }
  if (object->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // A thread nobody joined must be detached, or the system keeps its resources after it ends. This
  // can run on the thread itself, through RunningReference.
  if (object->hasHandle && object->joinState.load(std::memory_order_acquire) != 2) {
    pthread_detach(object->handle);
  }
  internal::RegistryRemove(object);
  internal::FreeObject(object);
}

bool Cancel(Object* object) {
  if (object == nullptr) {
    return false;
  }
  ThreadPool::Worker* worker = nullptr;
  if (IsPoolTask(object, &worker)) {
    return CancelDirect(worker->thread);
  }
  return CancelDirect(object);
}

bool CancelDirect(Object* object) {
  if (object == nullptr) {
    return false;
  }
  // Stored before the cancel request, so a thread still polling in Trampoline leaves without
  // running its entry.
  object->runState.store(kFinished, std::memory_order_release);
  return object->hasHandle && pthread_cancel(object->handle) == 0;
}

bool IsAlive(const Object* object) {
  return object != nullptr && object->runState.load(std::memory_order_acquire) >= 0;
}

// On a worker thread this gives the task being run, or the worker's own object between tasks. It
// is null on a thread that has no object in its slot, such as one started directly with
// pthread_create.
Object* GetCurrent() {
  Initialize();
  auto* self = static_cast<Object*>(g_objectSlot.Get());
  if (self == nullptr) {
    return nullptr;
  }
  ThreadPool::Worker* worker = self->poolWorker.load(std::memory_order_acquire);
  if (worker != nullptr && worker->thread == self) {
    if (Object* task = worker->currentTask.load(std::memory_order_acquire)) {
      return task;
    }
  }
  return self;
}

bool IsMainThread() {
  Object* current = GetCurrent();
  return current != nullptr && current == g_main.load(std::memory_order_acquire);
}

const char* GetName(const Object* object) {
  if (object == nullptr) {
    object = GetCurrent();
  }
  return object != nullptr ? object->name : "";
}

bool Sleep(uint32_t milliseconds) {
  internal::ForEachSleepPiece(milliseconds, SleepMs);
  return true;
}

void SetDefaultStackSize(size_t bytes) { g_defaultStackSize.store(bytes, std::memory_order_relaxed); }

pthread_t GetHandle(const Object* object) {
  return object != nullptr && object->hasHandle ? object->handle : pthread_t{};
}

int32_t GetRefCount(const Object* object) {
  return object != nullptr ? object->refCount.load(std::memory_order_acquire) : 0;
}

int32_t GetRunState(const Object* object) {
  // Null reads as finished, in line with IsAlive, which is false for null.
  return object != nullptr ? object->runState.load(std::memory_order_acquire) : kFinished;
}

int32_t GetExitCode(const Object* object) {
  return object != nullptr ? object->exitCode.load(std::memory_order_acquire) : 0;
}

// Works on the bare handle and leaves joinState alone, so it is not for a thread that Wait or
// Release will also join or detach.
int JoinHandle(pthread_t handle) { return pthread_join(handle, nullptr); }

int DetachHandle(pthread_t handle) { return pthread_detach(handle); }

void ForEach(void (*function)(Object* object, void* userData), void* userData) {
  // Each object in the snapshot comes with a reference that is given back after the callback, so
  // other threads cannot free it while the function uses it.
  for (Object* object : internal::RegistrySnapshot()) {
    function(object, userData);
    Release(object);
  }
}

}  // namespace Corvanta::Thread
