/*
 * Runs a query with a context borrowed from a fixed set of slots, so that contexts are reused from
 * one query to the next. A slot's mutex is held until the handler returns, which keeps two queries
 * out of one context. When all slots are busy the query gets a context of its own that dies with
 * it.
 */
#include "game/encoding_table/internal/TableReader.h"

#if __has_include("kavo/encoding/QueryContext.h")
#include "kavo/encoding/QueryContext.h"
#define KAVO_TABLE_HAS_CONTEXTS 1
#else
#define KAVO_TABLE_HAS_CONTEXTS 0
#endif

namespace kavo::encoding_table {

#if KAVO_TABLE_HAS_CONTEXTS
using ContextPtr = std::unique_ptr<QueryContext>;
static ContextPtr NewContext() { return std::make_unique<QueryContext>(); }
static QueryContext* Raw(const ContextPtr& p) { return p.get(); }
#else
// Until query contexts exist, reads carry none: the handler then keeps its
// states in its own slots.
struct NoContext {};
using ContextPtr = std::unique_ptr<NoContext>;
static ContextPtr NewContext() { return std::make_unique<NoContext>(); }
static QueryContext* Raw(const ContextPtr&) { return nullptr; }
#endif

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
    // Filled on first use, and again after DropIdle has emptied the slot.
    if (!slot.context) slot.context = NewContext();
    params.context = Raw(slot.context);
    return handler->Query(params);
  }
  ContextPtr temporary = NewContext();
  params.context = Raw(temporary);
  return handler->Query(params);
}

void ContextPool::DropIdle() {
  for (int i = 0; i < kSlots; ++i) {
    std::unique_lock<std::mutex> lock(slots_[i].mutex, std::try_to_lock);
    // A slot in use is left alone, since its query still works with the context.
    if (lock.owns_lock()) slots_[i].context.reset();
  }
}

}  // namespace kavo::encoding_table
