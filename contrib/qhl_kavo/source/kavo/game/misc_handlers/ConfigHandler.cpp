/*
 * Serves configuration objects whose key is the MD5 of their content, from a local store backed by
 * an optional remote source. A read tries the local copy first and checks it against the key. If
 * it is missing or wrong, the whole object is fetched from the remote, checked, stored locally,
 * and only the wanted part is handed out. Allocations and writes go straight to the local store.
 */
#include "kavo/ConfigHandler.h"

#include <cstring>
#include <memory>

#include "base/log/crv/Record.h"
#include "kavo/MD5Util.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "ConfigHandler";
// Re-reads of a remote copy that does not match its key, after the first read.
constexpr int kRemoteRereads = 5;

bool MatchesKey(const Key& key, const void* data, uint64_t size) {
  // Keys of another length cannot be MD5 digests and count as a mismatch.
  if (key.Size() != 16) return false;
  uint8_t digest[16];
  ComputeMD5(digest, data, size);
  return std::memcmp(digest, key.Data(), 16) == 0;
}

QueryResult Failure(int error) {
  QueryResult r;
  r.error = error;
  return r;
}

}  // namespace

ConfigHandler::ConfigHandler(IQueryHandler* storage, IQueryHandler* source) : remote_(source), local_(storage) {}

QueryResult ConfigHandler::Query(const QueryParams& params) {
  if (params.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) return local_->Query(params);
  if (!(params.flags & QF_SOURCE_FIRST)) {
    QueryResult local = local_->Query(params);
    // Only a missing or unavailable local copy leads on to the remote; other errors go back to the
    // caller as they are.
    if (local.error != E_SUCCESS && local.error != E_NOT_FOUND && local.error != E_NOT_AVAILABLE) return local;
    if (local.error == E_SUCCESS) {
      // Without a buffer there are no bytes to hash, so the local answer is passed on as it is.
      if (!params.data) return local;
      // Only a whole-object read can be checked; hashing size bytes of a
      // shorter read would run past what the caller's buffer holds.
      if (local.bytes == local.size && MatchesKey(params.key, params.data, local.size)) return local;
    }
  }
  if (!remote_ || (params.flags & QF_LOCAL_ONLY)) return Failure(E_NOT_AVAILABLE);
  return Fetch(params);
}

QueryResult ConfigHandler::Fetch(const QueryParams& params) {
  QueryParams sizeQuery = params;
  // The size is needed first, to clip the span and to allocate room for the whole object.
  sizeQuery.kind = QA_READ_MAXSIZE;
  QueryResult sized = remote_->Query(sizeQuery);
  if (sized.error != E_SUCCESS) return sized;
  const uint64_t size = sized.size;
  if (!(params.kind & QA_READ_DATA)) {
    QueryResult r;
    r.size = size;
    return r;
  }

  const FileSpan wanted = params.span.Clip(size);
  // The key covers the whole object. The caller's buffer can serve for the check only if the span
  // covers everything; for {2, 4} of a 33-byte object a temporary takes all 33 bytes.
  const bool intoCaller = params.data && wanted == FileSpan{0, size};
  std::unique_ptr<uint8_t[]> temporary;
  uint8_t* object = static_cast<uint8_t*>(params.data);
  if (!intoCaller) {
    temporary = std::make_unique<uint8_t[]>(size ? size : 1);
    object = temporary.get();
  }

  QueryParams read = params;
  read.kind = QA_READ_DATA;
  read.span = {0, size};
  read.data = object;
  QueryResult got = remote_->Query(read);
  if (got.error != E_SUCCESS) return got;
  bool verified = MatchesKey(params.key, object, size);
  // Set after the first read, so only the repeats ask for a refetch.
  read.flags |= QF_REFETCH;
  for (int i = 0; !verified && i < kRemoteRereads; ++i) {
    got = remote_->Query(read);
    if (got.error != E_SUCCESS) break;
    verified = MatchesKey(params.key, object, size);
  }
  if (!verified) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "configuration %s does not match its key after %d reads")
        .AddString(params.key.ToHexString().c_str())
        .AddInt(kRemoteRereads + 1)
        .Emit();
    return Failure(E_INVALID_PANGOLINKEY);
  }

  // Copied only after the check, so a partial read never hands out unverified bytes.
  if (params.data && !intoCaller && wanted.size) std::memcpy(params.data, object + wanted.offset, wanted.size);

  QueryParams store = read;
  store.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  store.maxSize = size;
  store.span = {0, size};
  store.data = object;
  QueryResult stored = local_->Query(store);
  // A failed store fails the whole query, even though the object was verified.
  if (stored.error != E_SUCCESS) return stored;
  QueryResult r;
  r.bytes = wanted.size;
  r.size = size;
  return r;
}

ConfigHandler* CreateConfigHandler(const ConfigHandler::Parameters& params, Error* error) {
  if (!params.storage) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing storage handler").Emit();
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* handler = new ConfigHandler(params.storage, params.source);
  // The caller receives this reference and has to release it, for example by adopting it into a
  // RefPtr.
  handler->AddRef();
  return handler;
}

}  // namespace kavo
