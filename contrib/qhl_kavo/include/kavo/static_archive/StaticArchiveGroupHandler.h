#pragma once

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/static_archive/IArchiveHandler.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

namespace kavo {

// Turns reads of encoded keys held by a group's archives into reads of the
// archives' ranges through the inner handler; other keys pass through.
class StaticArchiveGroupHandler : public IArchiveHandler {
 public:
  struct Params {
    // Not counted: the owner keeps the group alive while the handler lives.
    StaticArchiveIndexGroup* group = nullptr;
    IQueryHandler* handler = nullptr;
  };

  // The handler with one reference, or null (E_INVALID_ARGUMENT in `error`).
  static StaticArchiveGroupHandler* Create(const Params& params, Error* error);

  QueryResult Query(const QueryParams& params) override;
  bool FindKey(const Key& key, Key* archiveKey, FileSpan* span) override;
  bool FindKeys(const Key* keys, FileSpan* spans, Key* archiveKeys, uint32_t count) override;

 protected:
  ~StaticArchiveGroupHandler() override;

 private:
  StaticArchiveGroupHandler(StaticArchiveIndexGroup* group, IQueryHandler* inner);

  StaticArchiveIndexGroup* group_;
  IQueryHandler* inner_;
};

}  // namespace kavo
