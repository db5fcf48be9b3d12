/*
 * Turns a query for a key inside an index group into a read of a byte range of the archive that
 * holds it. Query looks the key up in the group, clips the wanted span to the entry, and sends the
 * moved span with the archive's key to the inner handler. A key the group does not resolve goes to
 * the inner handler unchanged.
 */
#include "kavo/static_archive/StaticArchiveGroupHandler.h"

#include "base/log/crv/Record.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "StaticArchiveGroupHandler";

}  // namespace

StaticArchiveGroupHandler* StaticArchiveGroupHandler::Create(const Params& params, Error* error) {
  const char* missing = !params.group     ? "invalid 'StaticArchiveIndexGroup' parameter"
                        : !params.handler ? "invalid 'Handler' parameter"
                                          : nullptr;
  if (missing) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, missing).Emit();
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* handler = new StaticArchiveGroupHandler(params.group, params.handler);
  // This reference belongs to the caller, who gives it back with Release.
  handler->AddRef();
  if (error) *error = E_SUCCESS;
  return handler;
}

StaticArchiveGroupHandler::StaticArchiveGroupHandler(StaticArchiveIndexGroup* group, IQueryHandler* inner)
    : group_(group), inner_(inner) {
  inner_->AddRef();
}

StaticArchiveGroupHandler::~StaticArchiveGroupHandler() { inner_->Release(); }

QueryResult StaticArchiveGroupHandler::Query(const QueryParams& params) {
  QueryResult result;
  // One write or alloc bit refuses the whole query, even when a read bit is set too.
  if (params.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) {
    result.error = E_UNSUPPORTED_QUERY_TYPE;
    return result;
  }
  FileSpan entry;
  Key archiveKey;
  // Keys outside the group are the inner handler's own.
  if (group_->Find(entry, &archiveKey, params.key) != E_SUCCESS) return inner_->Query(params);
  if (params.kind & QA_READ_DATA) {
    // The span is relative to the entry. For 120 bytes at 2000, {50, 100} is clipped to {50, 70}
    // and sent on as {2050, 70}.
    FileSpan clipped = params.span.Clip(entry.size);
    if (params.data) {
      QueryParams moved = params;
      moved.kind = QA_READ_DATA;
      moved.key = archiveKey;
      moved.span = {clipped.offset + entry.offset, clipped.size};
      QueryResult inner = inner_->Query(moved);
      // Copied field by field to leave out inner.size, which describes the archive and not the
      // entry.
      result.error = inner.error;
      result.bytes = inner.bytes;
      result.requestId = inner.requestId;
      result.hasRequest = inner.hasRequest;
    } else {
      result.bytes = clipped.size;
    }
  }
  if (params.kind & QA_READ_MAXSIZE) result.size = entry.size;
  return result;
}

bool StaticArchiveGroupHandler::FindKey(const Key& key, Key* archiveKey, FileSpan* span) {
  FileSpan found;
  if (group_->Find(found, archiveKey, key) != E_SUCCESS) return false;
  if (span) *span = found;
  return true;
}

// True does not mean that each key was found. A missing key leaves its span as it came in, so pass
// zeroed spans and look for the ones still zero.
bool StaticArchiveGroupHandler::FindKeys(const Key* keys, FileSpan* spans, Key* archiveKeys, uint32_t count) {
  return group_->FindMany(keys, spans, archiveKeys, count) == E_SUCCESS;
}

}  // namespace kavo
