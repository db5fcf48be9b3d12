/*
 * Keeps reference-counted states per context, keyed by owner id and kind, in a growing array
 * searched linearly. Live contexts are also linked in one global list, so ClearAll can empty them
 * all. The list has its own mutex, taken before a context's mutex when both are held.
 */
#include "kavo/encoding/QueryContext.h"

namespace kavo {

namespace {

struct Registry {
  std::mutex mutex;
  QueryContext* head = nullptr;
};

Registry& Live() {
  static Registry* registry = new Registry;  // contexts may die during static destruction
  return *registry;
}

std::atomic<uint64_t> g_ownerIds{0};

constexpr uint32_t kFirstCapacity = 8;

}  // namespace

// Ids start at 1, as the old counter value is raised by one.
uint64_t NewQueryStateOwnerId() { return g_ownerIds.fetch_add(1, std::memory_order_relaxed) + 1; }

QueryContext::QueryContext() {
  Registry& r = Live();
  std::lock_guard<std::mutex> lock(r.mutex);
  next_ = r.head;
  if (next_) next_->prev_ = this;
  r.head = this;
}

QueryContext::~QueryContext() {
  {
    // This lock ends with its block, before the registry's is taken: holding both in this order
    // could deadlock with ClearAll.
    std::lock_guard<std::mutex> lock(mutex_);
    ReleaseEntries();
    delete[] entries_;
    entries_ = nullptr;
    capacity_ = 0;
  }
  Registry& r = Live();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (prev_)
    prev_->next_ = next_;
  else
    r.head = next_;
  if (next_) next_->prev_ = prev_;
}

// Callers hold mutex_, so a state's destructor must not call back into this context. The array
// itself stays for reuse.
void QueryContext::ReleaseEntries() {
  for (uint32_t i = 0; i < count_; ++i) {
    if (entries_[i]->state) entries_[i]->state->Release();
    delete entries_[i];
  }
  count_ = 0;
}

QueryState* QueryContext::Find(uint64_t owner, int32_t kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    Entry* e = entries_[i];
    if (e->owner == owner && e->kind == kind) {
      // Referenced under the lock, so a concurrent ClearAll cannot free the state before the
      // caller owns a share.
      if (e->state) e->state->AddRef();
      return e->state;
    }
  }
  return nullptr;
}

// Takes over the caller's reference on entry.state and returns a state with a new reference. If
// the key exists, the offered state is released and the stored one wins.
QueryState* QueryContext::Insert(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    Entry* e = entries_[i];
    if (e->owner == entry.owner && e->kind == entry.kind) {
      if (entry.state) entry.state->Release();
      if (e->state) e->state->AddRef();
      return e->state;
    }
  }
  if (count_ == capacity_) {
    uint32_t grown = capacity_ ? capacity_ * 2 : kFirstCapacity;
    Entry** bigger = new Entry*[grown];
    for (uint32_t i = 0; i < count_; ++i) bigger[i] = entries_[i];
    delete[] entries_;
    entries_ = bigger;
    capacity_ = grown;
  }
  entries_[count_++] = new Entry(entry);
  if (entry.state) entry.state->AddRef();
  return entry.state;
}

void QueryContext::ClearAll() {
  Registry& r = Live();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (QueryContext* c = r.head; c; c = c->next_) {
    std::lock_guard<std::mutex> inner(c->mutex_);
    c->ReleaseEntries();
  }
}

}  // namespace kavo
