#pragma once

#include <cstdint>
#include <string>

#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo::test {

// The first `size` bytes under the key as the handler answers them: what
// it read (possibly fewer bytes), or empty when the query fails. `error`,
// when given, receives the query's error.
std::string Read(IQueryHandler* handler, const Key& key, uint64_t size, uint32_t flags = 0, Error* error = nullptr);

}  // namespace kavo::test
