#pragma once

#include <cstdint>
#include <mutex>

#include "base/lock/RefPtr.h"
#include "kavo/IFile.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// An open file as a query handler. Reads may seek anywhere; writes must be
// sequential. Every query is serialised.
class FileHandler : public IQueryHandler {
 public:
  FileHandler(IFile* file, const Key& key, uint64_t size);
  QueryResult Query(const QueryParams& params) override;

 protected:
  ~FileHandler() override = default;

 private:
  Corvanta::Lock::RefPtr<IFile> file_;
  Key key_;
  std::mutex mutex_;
};

}  // namespace kavo
