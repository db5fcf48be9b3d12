#pragma once

#include <cstdint>

#include "kavo/Key.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// One query for the span [offset, offset + size) of key's item into `into`.
QueryResult ReadSpan(IQueryHandler* handler, const Key& key, uint8_t* into, uint64_t offset, uint64_t size,
                     uint32_t kind, uint32_t flags);

}  // namespace kavo
