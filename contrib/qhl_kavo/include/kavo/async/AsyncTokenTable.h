#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kavo/async/AsyncAction.h"

namespace kavo {

class AsyncControl;

// The process-wide state behind every AsyncToken: 256 slots addressed by the
// low 8 bits of an id, a ring of 1024 results addressed by the low 10 bits,
// and 16 lock stripes by the low 4 bits. A token completes once nothing is
// pending on it and no action made for it is left unrun; its bound
// completion actions then run with its result.
class AsyncTokenTable {
 public:
  static constexpr uint32_t kSlotCount = 256;
  static constexpr uint32_t kResultCount = 1024;
  static constexpr uint32_t kStripeCount = 16;

  enum SlotFlag : uint32_t {
    kCompleted = 0x1,
    kCompletionRunning = 0x2,
    kOwned = 0x4,
    kCancelled = 0x8,
  };

  // Null before the table is built at start-up and after it is torn down at exit.
  static AsyncTokenTable* Instance();

  AsyncTokenTable() = default;
  ~AsyncTokenTable();
  AsyncTokenTable(const AsyncTokenTable&) = delete;
  AsyncTokenTable& operator=(const AsyncTokenTable&) = delete;

  // A new id on a free slot, or 0 after 256 probes found none.
  uint64_t Allocate(uint32_t flags, uint32_t initialPending);
  // Clears flag bits (which may complete the token); false when the id is gone.
  bool Free(uint64_t id, uint32_t bits);
  // False (and logged) when the id is gone, or the token is closed unless forced.
  bool AddPending(uint64_t id, uint32_t n, bool force);
  void RemovePending(uint64_t id, uint32_t n);
  void AddActionRef(uint64_t id);
  void ReleaseActionRef(uint64_t id);
  // Adds a completion action; false when the id is gone or the token has
  // completed. A refused action is left to the caller.
  bool Bind(uint64_t id, const AsyncAction& action);
  // The first non-zero result stays unless overwrite is set; 0 without
  // overwrite is ignored.
  void SetResult(uint64_t id, int32_t result, bool overwrite);
  // True when done (also when the id is gone; the result is then not written).
  bool Poll(uint64_t id, int32_t* result);
  // Blocks until the token completes; its result.
  int32_t Wait(uint64_t id);
  void Cancel(uint64_t id);

  bool IsCancelled(uint64_t id);
  bool IsClosed(uint64_t id);
  bool IsOwned(uint64_t id);
  uint32_t ActionCount(uint64_t id);
  uint32_t PendingCount(uint64_t id);
  // The stored result without locking; 0 when another id took the entry.
  int32_t GetResult(uint64_t id) const;

  // The control told about completed tokens; the latest one wins.
  void SetNotifier(std::weak_ptr<AsyncControl> notifier);

 private:
  struct Slot {
    std::atomic<uint64_t> id{0};
    std::atomic<uint32_t> flags{0};
    std::atomic<uint32_t> actionCount{0};
    std::atomic<uint32_t> pendingCount{0};
    AsyncAction completion;  // guarded by the stripe
  };
  struct Result {
    std::atomic<uint64_t> id{0};
    std::atomic<int32_t> result{0};
  };

  Slot& SlotOf(uint64_t id) { return slots_[id & (kSlotCount - 1)]; }
  std::mutex& StripeOf(uint64_t id) { return stripes_[id & (kStripeCount - 1)]; }
  bool InSlot(uint64_t id) const;
  static bool IsFree(const Slot& slot);
  bool IsClosedLocked(const Slot& slot) const;
  // Runs with the stripe held; returns true when it completed the token, in
  // which case the lock has been released.
  bool TryComplete(uint64_t id, Slot& slot, std::unique_lock<std::mutex>& lock, bool force);
  void Notify(uint64_t id);

  Slot slots_[kSlotCount];
  Result results_[kResultCount];
  std::mutex stripes_[kStripeCount];
  std::atomic<uint64_t> nextId_{0};
  std::mutex notifierMutex_;
  std::weak_ptr<AsyncControl> notifier_;
};

}  // namespace kavo
