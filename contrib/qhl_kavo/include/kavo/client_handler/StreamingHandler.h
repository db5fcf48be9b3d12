#pragma once

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// Answers from the local store; on a miss reads the whole object from the
// source, hands the caller its part and keeps the object locally. An object
// that does not match its key is read again from another host and never kept.
class StreamingHandler final : public IResidentHandler {
 public:
  struct Parameters {
    IQueryHandler* source = nullptr;    // may be null: local answers only
    IResidentHandler* inner = nullptr;  // the local store; required
  };

  QueryResult Query(const QueryParams& params) override;
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override;
  Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) override;
  Error GetResidency(const Key& key, ResidencyInfo* out) override;

 private:
  friend StreamingHandler* CreateStreamingHandler(const Parameters& params, Error* error);
  explicit StreamingHandler(const Parameters& params);
  ~StreamingHandler() override;

  Corvanta::Lock::RefPtr<IQueryHandler> source_;
  Corvanta::Lock::RefPtr<IResidentHandler> inner_;
};

// One reference, or null with E_INVALID_ARGUMENT without an inner handler.
StreamingHandler* CreateStreamingHandler(const StreamingHandler::Parameters& params, Error* error);

}  // namespace kavo
