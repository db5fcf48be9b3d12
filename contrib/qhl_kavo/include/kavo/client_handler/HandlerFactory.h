#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kavo/Error.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// Accepts or refuses a whole object fetched by key.
using FetchValidator = std::function<bool(const Key& key, const uint8_t* data, uint64_t length)>;

// A whole object by key through `handler`, in up to five attempts, each
// after the first with QF_REFETCH; an attempt counts only when the validator
// accepts the bytes. On success `data` holds length + 1 bytes, NUL-ended.
Error FetchFileByKey(const char* name, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                     IQueryHandler* handler, const FetchValidator& validator, uint32_t flags);

// True when the key is 16 bytes and the MD5 of the data.
bool ValidateMD5Key(const Key& key, const uint8_t* data, uint64_t length);

// True when the whole object belongs to its 16-byte key: the key is the MD5
// of the bytes, or the bytes are an encoded object whose header hashes to
// the key and whose every block matches the MD5 the header gives it, or a
// patch manifest whose header and block table hash to the key.
bool ValidateObjectKey(const Key& key, const uint8_t* data, uint64_t length);

// The content key (MD5 of the decoded bytes) and decoded size of an encoded
// object read through `handler`.
Error DecodeAndHashKey(const Key& eKey, uint64_t eSize, Key& cKey, uint64_t& decodedSize, IQueryHandler* handler,
                       uint32_t flags);

}  // namespace kavo
