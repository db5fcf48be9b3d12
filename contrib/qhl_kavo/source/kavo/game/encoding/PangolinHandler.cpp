/*
 * Puts decryption in front of another query handler: the inner handler fills the caller's buffer,
 * then the bytes it reports are decrypted in place. The handler keeps a reference on the inner one
 * for its whole life.
 */
#include "kavo/encoding/PangolinHandler.h"

#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

namespace {
constexpr const char* kChannel = "PangolinHandler";
}

PangolinHandler::PangolinHandler(const PangolinKey& key, IQueryHandler* inner) : key_(key), inner_(inner) {
  inner_->AddRef();
}

PangolinHandler::~PangolinHandler() { inner_->Release(); }

QueryResult PangolinHandler::Query(const QueryParams& params) {
  QueryResult result;
  // Refused before the inner handler is asked, so such a query changes nothing there.
  if (params.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) {
    result.error = E_UNSUPPORTED_QUERY_TYPE;
    return result;
  }
  result = inner_->Query(params);
  if (result.error != E_SUCCESS || !params.data || !(params.kind & QA_READ_DATA) || !result.bytes) return result;
  // The span's offset picks the keystream position, so a read may start at any byte of the object.
  if (!key_.Decrypt(static_cast<uint8_t*>(params.data), params.key, params.span.offset, size_t(result.bytes))) {
    // The nonce is taken from the key's last 8 bytes: a shorter key cannot name one.
    encoding::Log(encoding::kLogError, kChannel, "key %s too short to decrypt", {encoding::KeyHex(params.key)});
    QueryResult refused;
    refused.error = E_INVALID_ARGUMENT;
    return refused;
  }
  return result;
}

IQueryHandler* CreatePangolinHandler(const PangolinHandler::Params& params, Error* error) {
  if (!params.inner || (params.keyLength != 16 && params.keyLength != 32) || !params.key) {
    *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  PangolinKey key;
  key.Set(params.key, params.keyLength);
  auto* h = new PangolinHandler(key, params.inner);
  // This reference belongs to the caller, who must release it.
  h->AddRef();
  *error = E_SUCCESS;
  return h;
}

}  // namespace kavo
