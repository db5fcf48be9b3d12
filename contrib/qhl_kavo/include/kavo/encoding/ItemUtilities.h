#pragma once

// Whole-item helpers for repair code: read, decode and write one object
// through a query handler.

#include <cstdint>
#include <vector>

#include "kavo/QueryHandler.h"
#include "kavo/encoding/CoreTypes.h"

namespace kavo {

// Reads the whole item; the handler's answer to the size question sizes the buffer.
Error ReadItemToBuffer(const Key& key, std::vector<uint8_t>* buffer, uint64_t* size, IQueryHandler* handler);
// Decodes an encoded object held in memory (checked against `ekey` unless it is empty).
Error DecodeItemToBuffer(const uint8_t* encoded, size_t size, const Key& ekey, std::vector<uint8_t>* buffer,
                         uint64_t* decodedSize, IKeyService* keys);
Error WriteItemFromBuffer(const uint8_t* bytes, size_t size, const Key& key, IQueryHandler* handler);
// The resident (or missing) ranges of {0, size}; an absent key is one missing range.
Error CollectResidentSpans(IResidentHandler* handler, const Key& key, uint64_t size, bool resident,
                           std::vector<FileSpan>* spans);

}  // namespace kavo
