/*
 * Runs queries with a context borrowed from a fixed set of slots, each under its own mutex, so
 * that contexts are reused without any query waiting for another.
 */
#include "kavo/game/encoding_table/internal/TableReader.h"

#include "kavo/encoding/QueryContext.h"

namespace kavo::encoding_table {

using ContextPtr = std::unique_ptr<QueryContext>;
static ContextPtr NewContext() { return std::make_unique<QueryContext>(); }
static QueryContext* Raw(const ContextPtr& p) { return p.get(); }

struct ContextPool::Slot {
  std::mutex mutex;
  ContextPtr context;
};

ContextPool::ContextPool() : slots_(new Slot[kSlots]) {}
ContextPool::~ContextPool() = default;

QueryResult ContextPool::Query(IQueryHandler* handler, QueryParams params) {
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (!slot.context) slot.context = NewContext();
    params.context = Raw(slot.context);
    // The slot's lock is held until the query returns, so no other query shares the context.
    return handler->Query(params);
  }
  // With all slots busy, a context made for this one query replaces waiting.
  ContextPtr temporary = NewContext();
  params.context = Raw(temporary);
  return handler->Query(params);
}

// Slots in use are skipped and keep their context.
void ContextPool::DropIdle() {
  for (int i = 0; i < kSlots; ++i) {
    std::unique_lock<std::mutex> lock(slots_[i].mutex, std::try_to_lock);
    if (lock.owns_lock()) slots_[i].context.reset();
  }
}

}  // namespace kavo::encoding_table
