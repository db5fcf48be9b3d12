#include "base/thread/internal/ThreadRegistry.h"

#include <mutex>
#include <set>

#include "base/lock/Mutex.h"
#include "base/thread/internal/ThreadObject.h"

namespace Corvanta::Thread::internal {
namespace {

Lock::Mutex& RegistryMutex() {
  // Never destroyed: threads and exit-time code may still use it.
  static Lock::Mutex& mutex = *new Lock::Mutex;
  return mutex;
}

// Created on the first insertion and freed when it becomes empty.
std::set<Object*>* g_registry = nullptr;

}  // namespace

void RegistryInsert(Object* object) {
  std::lock_guard<Lock::Mutex> hold(RegistryMutex());
  if (g_registry == nullptr) {
    g_registry = new std::set<Object*>();
  }
  g_registry->insert(object);
}

void RegistryRemove(Object* object) {
  std::lock_guard<Lock::Mutex> hold(RegistryMutex());
  if (g_registry == nullptr) {
    return;
  }
  g_registry->erase(object);
  if (g_registry->empty()) {
    delete g_registry;
    g_registry = nullptr;
  }
}

std::vector<Object*> RegistrySnapshot() {
  std::vector<Object*> live;
  std::lock_guard<Lock::Mutex> hold(RegistryMutex());
  if (g_registry == nullptr) {
    return live;
  }
  live.reserve(g_registry->size());
  for (Object* object : *g_registry) {
    // An object at 0 is being freed and waits for this mutex to leave the
    // registry: taking a reference now would bring it back to life.
    int32_t count = object->refCount.load(std::memory_order_acquire);
    while (count > 0 && !object->refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
    }
    if (count > 0) {
      live.push_back(object);
    }
  }
  return live;
}

}  // namespace Corvanta::Thread::internal
