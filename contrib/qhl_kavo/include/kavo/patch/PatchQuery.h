#pragma once

#include <cstdint>
#include <memory>

#include "base/lock/RefPtr.h"
#include "kavo/QueryHandler.h"
#include "kavo/encoding/QueryContext.h"

namespace kavo {

// Reads of one object (a base or a patch) during patch work. Every query
// carries the same flags and context so that the layers below keep their
// per-stream state from one chunk to the next.
class PatchQuery {
 public:
  // Patch work never verifies block hashes on the way: the result is checked
  // as a whole instead.
  PatchQuery(IQueryHandler* handler, const Key& key, uint32_t flags)
      : handler_(handler), key_(key), flags_(flags | QF_PATCH_WORK) {}

  // Makes the whole object resident: E_SUCCESS when present, E_ASYNC when
  // the handler fetches it later.
  QueryResult Issue();
  QueryResult ReadChunk(void* buffer, uint64_t offset, uint64_t size, uint32_t kind);

  const Key& GetKey() const { return key_; }
  uint32_t Flags() const { return flags_; }
  IQueryHandler* Handler() const { return handler_.Get(); }

 private:
  Corvanta::Lock::RefPtr<IQueryHandler> handler_;
  Key key_;
  uint32_t flags_;
  std::unique_ptr<QueryContext> context_{new QueryContext};
};

}  // namespace kavo
