#pragma once

#include <cstdint>

#include "kavo/FileSpan.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// A query handler that also says where in which archive an encoded key lies.
class IArchiveHandler : public IQueryHandler {
 public:
  virtual bool FindKey(const Key& key, Key* archiveKey, FileSpan* span) = 0;
  // Spans zeroed by the caller; true when the lookup itself succeeded.
  virtual bool FindKeys(const Key* keys, FileSpan* spans, Key* archiveKeys, uint32_t count) = 0;

 protected:
  ~IArchiveHandler() override = default;
};

}  // namespace kavo
