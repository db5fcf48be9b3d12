#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo::test {

// The first `size` bytes under the key as the handler answers them: what
// it read (possibly fewer bytes), or empty when the query fails. `error`,
// when given, receives the query's error.
std::string Read(IQueryHandler* handler, const Key& key, uint64_t size, uint32_t flags = 0, Error* error = nullptr);

// One query of `kind` over `span`, as the handler answers it.
QueryResult Ask(IQueryHandler& handler, uint32_t kind, const Key& key, FileSpan span, void* data, uint32_t flags = 0,
                uint64_t maxSize = 0);

// A read of `span` into `out`.
QueryResult Read(IQueryHandler* handler, const Key& key, FileSpan span, void* out, uint32_t flags = 0,
                 uint32_t kind = QA_READ_DATA);

// Allocates the key at the data's size and writes it whole in one query;
// true when acknowledged.
bool StoreWhole(IQueryHandler* handler, const Key& key, const std::vector<uint8_t>& data);

}  // namespace kavo::test
