#pragma once

#include <atomic>
#include <cstdint>

namespace kavo {

// The caller's handle on one slot of the token table. The id is allocated on
// first need; the token owns its slot until it is detached or destroyed.
class AsyncToken {
 public:
  AsyncToken() = default;
  // A token that names an id it does not own (a copy kept while work runs
  // after the owner's token may be gone). Drop it with Forget.
  static AsyncToken Unowned(uint64_t id);
  AsyncToken(AsyncToken&& other) noexcept;
  // Releases what this token held, then takes over the other's id.
  AsyncToken& operator=(AsyncToken&& other) noexcept;
  AsyncToken(const AsyncToken&) = delete;
  AsyncToken& operator=(const AsyncToken&) = delete;
  ~AsyncToken() { Release(); }

  // The id; with allocate, one is taken when there is none (0 when the table
  // is full). Two threads racing here end with the same id.
  uint64_t GetId(bool allocate);
  // Gives up ownership of the slot (which may complete it) and returns the
  // id it had. Never while a query runs on the token.
  uint64_t Detach();
  void Release() noexcept;
  // Clears the id without touching the table.
  uint64_t Forget() { return id_.exchange(0, std::memory_order_acq_rel); }

  bool IsCancelled();
  bool IsClosed();

  // Raised while a query runs on the token.
  void AddInUse() { inUse_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseInUse() { inUse_.fetch_sub(1, std::memory_order_relaxed); }
  uint32_t InUseCount() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> id_{0};
  std::atomic<uint32_t> inUse_{0};
};

}  // namespace kavo
