#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Corvanta {

// A thread-local slot, usually a static of its user. Created slots are listed
// in a process-wide table (room for kMaxSlots) so that the module's shutdown
// can run their destructors on the thread that shuts down.
class ThreadLocalStorage {
 public:
  using Destructor = void (*)(void* value);
  using CreateFunction = void* (*)(void* argument);

  static constexpr size_t kMaxSlots = 128;

  constexpr ThreadLocalStorage() = default;
  ThreadLocalStorage(const ThreadLocalStorage&) = delete;
  ThreadLocalStorage& operator=(const ThreadLocalStorage&) = delete;

  // The calling thread's value, made by create(argument) when it has none.
  // Null when the key cannot be created.
  void* GetOrCreate(CreateFunction create, void* argument, Destructor destructor);
  // Creates the key once (under the storage mutex) and lists the slot. The
  // destructor runs for a thread's non-null value when that thread ends.
  bool EnsureKey(Destructor destructor);
  // Destroys and clears the calling thread's value; true.
  bool Clear();
  void DeleteKey();

  // Destroys the calling thread's values of every listed slot that has a
  // destructor and clears them, so that nothing later finds a destroyed
  // value. Values of slots without a destructor stay.
  static void RunDestructors();
  // The module's shutdown.
  static void Shutdown();

  // Thin forms without the table.
  void* Get() const;
  bool Set(void* value);
  bool CreateKey(Destructor destructor);
  bool Register();
  void Unregister();
  bool IsCreated() const { return m_created.load(std::memory_order_acquire) != 0; }

  // Number of listed slots.
  static size_t GetSlotCount();

 private:
  pthread_key_t m_key{};
  Destructor m_destructor = nullptr;
  std::atomic<uint8_t> m_created{0};
};

}  // namespace Corvanta
