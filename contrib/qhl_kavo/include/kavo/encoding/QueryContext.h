#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kavo {

// A state a handler keeps for one stream of queries, counted by reference.
class QueryState {
 public:
  QueryState() = default;
  QueryState(const QueryState&) = delete;
  QueryState& operator=(const QueryState&) = delete;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  int32_t refCount() const { return refs_.load(); }

 protected:
  virtual ~QueryState() = default;
  virtual void Destroy() { delete this; }

 private:
  std::atomic<int32_t> refs_{0};
};

// A caller-owned cache of handler states, one entry per (owner id, kind).
// Every live context is listed process-wide so that ClearAll can drop all
// stored states before the handlers that made them go away.
class QueryContext {
 public:
  enum Kind : int32_t { kReadState = 1, kWriteState = 2 };
  struct Entry {
    uint64_t owner = 0;
    int32_t kind = 0;
    QueryState* state = nullptr;  // one reference, handed over with the entry
  };

  QueryContext();
  ~QueryContext();
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  // A new reference to the stored state, or null.
  QueryState* Find(uint64_t owner, int32_t kind);
  // Stores the entry unless its (owner, kind) is present, in which case the
  // offered state is released. Returns a new reference to the stored state.
  QueryState* Insert(const Entry& entry);
  static void ClearAll();

  uint32_t capacity() const { return capacity_; }
  uint32_t count() const { return count_; }

 private:
  void ReleaseEntries();  // under mutex_

  Entry** entries_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  std::mutex mutex_;
  QueryContext* prev_ = nullptr;  // the global list, under its own mutex
  QueryContext* next_ = nullptr;
};

// Ids that tell the handler instances storing states apart; the first is 1.
uint64_t NewQueryStateOwnerId();

}  // namespace kavo
