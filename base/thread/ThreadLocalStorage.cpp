/*
 * Gives each slot a POSIX key made on first use and keeps a table of created slots for clean-up at
 * shutdown. GetOrCreate first gets the key through EnsureKey, then makes the calling thread's
 * value. The storage mutex guards the table, while reads of a value rely on the atomic m_created
 * alone.
 */
#include "base/thread/ThreadLocalStorage.h"

#include <mutex>

#include "base/lock/Mutex.h"
#include "base/module/Using.h"

namespace Corvanta {
namespace {

Lock::Mutex& StorageMutex() {
  // Never destroyed: threads and exit-time code may still use it.
  static Lock::Mutex& mutex = *new Lock::Mutex;
  return mutex;
}

ThreadLocalStorage* g_slots[ThreadLocalStorage::kMaxSlots];
size_t g_slotCount = 0;

struct ModuleSetUp {
  ModuleSetUp() { Using::SetShutdown("Corvanta::ThreadLocalStorage", ThreadLocalStorage::Shutdown); }
} g_moduleSetUp;

}  // namespace

// The destructor counts only for the call that creates the key. If create is null or returns null,
// the thread stays without a value and its next call tries again.
void* ThreadLocalStorage::GetOrCreate(CreateFunction create, void* argument, Destructor destructor) {
  if (IsCreated()) {
    if (void* value = Get()) {
      return value;
    }
  } else if (!EnsureKey(destructor)) {
    return nullptr;
  }
  void* value = create != nullptr ? create(argument) : nullptr;
  Set(value);
  return value;
}

bool ThreadLocalStorage::EnsureKey(Destructor destructor) {
  std::lock_guard<Lock::Mutex> hold(StorageMutex());
  // Checked again under the mutex, since two threads can both find no key in GetOrCreate.
  if (IsCreated()) {
    return true;
  }
  if (!CreateKey(destructor)) {
    return false;
  }
  // A slot beyond the table still works; only the shutdown pass misses it.
  Register();
  return true;
}

bool ThreadLocalStorage::Clear() {
  if (!IsCreated()) {
    return true;
  }
  void* value = Get();
  if (value != nullptr) {
    if (m_destructor != nullptr) {
      m_destructor(value);
    }
    // Keeps the system from destroying the same value again when the thread ends.
    Set(nullptr);
  }
  return true;
}

void ThreadLocalStorage::DeleteKey() {
  std::lock_guard<Lock::Mutex> hold(StorageMutex());
  if (!IsCreated()) {
    return;
  }
  pthread_key_delete(m_key);
  m_created.store(0, std::memory_order_release);
  Unregister();
}

void ThreadLocalStorage::RunDestructors() {
  std::lock_guard<Lock::Mutex> hold(StorageMutex());
  for (size_t i = 0; i < g_slotCount; ++i) {
    ThreadLocalStorage* slot = g_slots[i];
    void* value = slot->Get();
    if (value != nullptr && slot->m_destructor != nullptr) {
      slot->m_destructor(value);
      // A destroyed value must not be found again by later exit-time code.
      slot->Set(nullptr);
    }
  }
}

void ThreadLocalStorage::Shutdown() { RunDestructors(); }

void* ThreadLocalStorage::Get() const { return IsCreated() ? pthread_getspecific(m_key) : nullptr; }

bool ThreadLocalStorage::Set(void* value) { return IsCreated() && pthread_setspecific(m_key, value) == 0; }

bool ThreadLocalStorage::CreateKey(Destructor destructor) {
  if (pthread_key_create(&m_key, destructor) != 0) {
    return false;
  }
  m_destructor = destructor;
  // Published last, with release order, so a thread that sees IsCreated true also sees the key and
  // destructor.
  m_created.store(1, std::memory_order_release);
  return true;
}

// EnsureKey calls this with the mutex held, so its owner must be able to lock it again.
bool ThreadLocalStorage::Register() {
  std::lock_guard<Lock::Mutex> hold(StorageMutex());
  for (size_t i = 0; i < g_slotCount; ++i) {
    if (g_slots[i] == this) {
      return true;
    }
  }
  if (g_slotCount == kMaxSlots) {
    return false;
  }
  g_slots[g_slotCount++] = this;
  return true;
}

void ThreadLocalStorage::Unregister() {
  std::lock_guard<Lock::Mutex> hold(StorageMutex());
  for (size_t i = 0; i < g_slotCount; ++i) {
    if (g_slots[i] == this) {
      // The last entry fills the gap: removing index 0 of three moves index 2 there.
      g_slots[i] = g_slots[--g_slotCount];
      return;
    }
  }
}

size_t ThreadLocalStorage::GetSlotCount() {
  std::lock_guard<Lock::Mutex> hold(StorageMutex());
  return g_slotCount;
}

}  // namespace Corvanta
