#pragma once

// An in-memory store behind the query interface, for the patch tests: keys
// held "locally", keys it can fetch on a non-local read, every query it saw,
// and errors to inject per key.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavo/QueryHandler.h"

namespace kavo::testing {

class MemoryHandler : public IResidentHandler {
 public:
  using Bytes = std::string;

  void Put(const Key& key, const Bytes& data);
  // Served (and then held locally) only by a read without QF_LOCAL_ONLY.
  void PutRemote(const Key& key, const Bytes& data);
  // Every query for the key answers this error.
  void FailKey(const Key& key, int error);
  // Reads and writes of bytes of the key (queries with a buffer and one of the
  // `kinds` bits) whose span reaches past `offset` answer this error: a store
  // that breaks partway through an object.
  void FailBeyond(const Key& key, uint32_t kinds, uint64_t offset, int error);
  bool Has(const Key& key) const;
  Bytes Get(const Key& key) const;
  std::vector<QueryParams> Queries() const;
  std::vector<QueryParams> QueriesFor(const Key& key) const;
  void ClearQueries();

  QueryResult Query(const QueryParams& params) override;
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override;

 private:
  mutable std::mutex mutex_;
  std::map<Key, Bytes, KeyLess> local_;
  std::map<Key, Bytes, KeyLess> remote_;
  std::map<Key, int, KeyLess> failures_;
  struct Beyond {
    uint32_t kinds;
    uint64_t offset;
    int error;
  };
  std::map<Key, Beyond, KeyLess> beyond_;
  std::vector<QueryParams> queries_;
};

}  // namespace kavo::testing
