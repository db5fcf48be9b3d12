/*
 * Gives a caller a movable handle on one id in the shared AsyncTokenTable. An id is allocated only
 * when GetId is asked to, and Detach or Release gives the ownership back. State queries go to the
 * table, and without an id or a table they answer false.
 */
#include "kavo/async/AsyncToken.h"

#include <cstdlib>

#include "kavo/async/AsyncTokenTable.h"

namespace kavo {

// The id is borrowed. The table cannot tell it from the owner's, so Detach on this token would
// clear the real owner's kOwned bit.
AsyncToken AsyncToken::Unowned(uint64_t id) {
  AsyncToken token;
  token.id_.store(id, std::memory_order_relaxed);
  return token;
}

AsyncToken::AsyncToken(AsyncToken&& other) noexcept
    : id_(other.id_.exchange(0, std::memory_order_acq_rel)), inUse_(other.inUse_.load(std::memory_order_relaxed)) {}

AsyncToken& AsyncToken::operator=(AsyncToken&& other) noexcept {
  if (this != &other) {
    Release();
    id_.store(other.id_.exchange(0, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

uint64_t AsyncToken::GetId(bool allocate) {
  uint64_t id = id_.load(std::memory_order_acquire);
  if (id != 0 || !allocate) return id;
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  if (!table) return 0;
  uint64_t fresh = table->Allocate(AsyncTokenTable::kOwned, 0);
  if (fresh == 0) return 0;
  uint64_t expected = 0;
  // When threads race here one exchange wins. A loser gives its spare back and returns the
  // winner's id, which the failed exchange left in expected.
  if (id_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  table->Free(fresh, AsyncTokenTable::kOwned);
  return expected;
}

uint64_t AsyncToken::Detach() {
  // Detaching under a running query would let the slot be reused beneath it.
  if (InUseCount() != 0) std::abort();
  uint64_t id = id_.load(std::memory_order_acquire);
  if (id == 0) return 0;
  if (AsyncTokenTable* table = AsyncTokenTable::Instance()) table->Free(id, AsyncTokenTable::kOwned);
  id_.store(0, std::memory_order_release);
  return id;
}

void AsyncToken::Release() noexcept { Detach(); }

bool AsyncToken::IsCancelled() {
  uint64_t id = GetId(false);
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  return id != 0 && table && table->IsCancelled(id);
}

bool AsyncToken::IsClosed() {
  uint64_t id = GetId(false);
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  return id != 0 && table && table->IsClosed(id);
}

}  // namespace kavo
