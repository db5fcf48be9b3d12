#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/time/Time.h"

// Named, reference-counted threads on top of POSIX threads. Every thread the
// program starts gets an Object; the pool hands out one Object per task, so a
// task is waited for, resumed, cancelled and released like a thread.
namespace Corvanta::Thread {

struct Object;

using Entry = int32_t (*)(void* argument);

constexpr int32_t kSuspended = 0;
constexpr int32_t kRunning = 1;
constexpr int32_t kFinished = -1;

// Runs once: sets up the module and makes the calling thread's object "Main".
// Every operation that looks at the current thread calls it first.
void Initialize();
// Frees "Main" and destroys the global thread pool.
void Shutdown();

// Starts a thread running entry(argument). The object starts with two
// references: the caller's (give it back with Release) and the running
// thread's. A suspended thread waits for Resume before entering entry. Stack
// size 0 means the default set by SetDefaultStackSize, else the system's.
bool Create(Entry entry, void* argument, Object** out, const char* name, bool startSuspended, size_t stackSize);
// Create without suspension and with the default stack, keeping no reference.
bool CreateDetached(Entry entry, void* argument, const char* name);

// Lets a suspended thread or pool task run. Always true.
bool Resume(Object* object);
// Sets the run state without looking at a pool.
bool ResumeDirect(Object* object);
// True once the thread (or task) has finished; a plain thread is joined.
bool Wait(Object* object);
// Gives back one reference; the last one frees the object (and detaches the
// system thread unless it was joined).
void Release(Object* object);
// Marks the thread finished and cancels its system thread; for a pool task,
// the worker's thread. True when the cancel request was accepted.
bool Cancel(Object* object);
// Always acts on the object's own system thread.
bool CancelDirect(Object* object);

bool IsAlive(const Object* object);
// The calling thread's object; inside a pool worker, the current task's; null
// for a thread this module did not start.
Object* GetCurrent();
bool IsMainThread();
// The object's name (null: the current thread's); never null.
const char* GetName(const Object* object);

// Sleeps in pieces the system call can take; returns true.
bool Sleep(uint32_t milliseconds);
void SetDefaultStackSize(size_t bytes);

pthread_t GetHandle(const Object* object);
int32_t GetRefCount(const Object* object);
int32_t GetRunState(const Object* object);
int32_t GetExitCode(const Object* object);
int JoinHandle(pthread_t handle);
int DetachHandle(pthread_t handle);

// Watchdog: reports threads whose heartbeat is overdue. Not started unless a
// caller asks for it.
using HangHandler = void (*)(Object* object, Time now);
void Heartbeat(Object* object);
void SetWatchdogTimeout(Object* object, uint64_t nanoseconds);
void StartWatchdog();
void SetHangHandler(HangHandler handler);

// Calls function for each live thread object. The objects stay valid for the
// duration of the call.
void ForEach(void (*function)(Object* object, void* userData), void* userData);

// Timer service: the callback returns its next due time; Time(0) keeps the
// old one, so the timer fires again on the next pass.
using TimerCallback = Time (*)(void* userData);
void AddTimer(TimerCallback callback, void* userData);

}  // namespace Corvanta::Thread
