#pragma once

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// Configuration objects keyed by their MD5: served from the local store when
// the copy there checks out, else read from the remote source (re-read while
// it does not check out) and stored locally.
class ConfigHandler : public IQueryHandler {
 public:
  struct Parameters {
    IQueryHandler* storage = nullptr;  // required
    IQueryHandler* source = nullptr;   // may be null: local copies only
  };

  ConfigHandler(IQueryHandler* storage, IQueryHandler* source);
  QueryResult Query(const QueryParams& params) override;

 protected:
  ~ConfigHandler() override = default;

 private:
  QueryResult Fetch(const QueryParams& params);

  Corvanta::Lock::RefPtr<IQueryHandler> remote_;
  Corvanta::Lock::RefPtr<IQueryHandler> local_;
};

// One reference, or null with E_INVALID_ARGUMENT when there is no storage handler.
ConfigHandler* CreateConfigHandler(const ConfigHandler::Parameters& params, Error* error);

}  // namespace kavo
