/*
 * Moves whole encoded items between memory and a query handler, decodes them, and lists an item's
 * spans. The functions share no state: a caller reads an item into a buffer and passes that buffer
 * on to be decoded. Results travel through out parameters, and the returned Error says whether
 * they count.
 */
#include "kavo/encoding/ItemUtilities.h"

#include <cstring>

#include "kavo/encoding/Decoder.h"

namespace kavo {

namespace {
constexpr uint64_t kFirstRead = 128 * 1024;
// Up to 96 KiB is copied into a buffer of its own; above that the 128 KiB read buffer is handed
// over, leaving less than 32 KiB unused.
constexpr uint64_t kKeepFirstBuffer = 96 * 1024;
constexpr size_t kFirstSpans = 16;
}  // namespace

// If the second read fails, *size is 0 but buffer already has the full length, so callers must go
// by the error.
Error ReadItemToBuffer(const Key& key, std::vector<uint8_t>* buffer, uint64_t* size, IQueryHandler* handler) {
  std::vector<uint8_t> first(kFirstRead);
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = key;
  q.span = {0, kFirstRead};
  q.data = first.data();
  QueryResult r = handler->Query(q);
  *size = 0;
  if (r.error != E_SUCCESS) return Error(r.error);
  uint64_t total = r.size;
  if (total > Decoder::kMaxDecodeAllSize) return E_DATA_ERROR;
  if (total > kFirstRead) {
    buffer->resize(size_t(total));
    std::memcpy(buffer->data(), first.data(), kFirstRead);
    QueryParams rest = q;
    rest.kind = QA_READ_DATA;
    // For a total of 300000 the second read covers offset 131072, size 168928.
    rest.span = {kFirstRead, total - kFirstRead};
    rest.data = buffer->data() + kFirstRead;
    r = handler->Query(rest);
    if (r.error != E_SUCCESS) return Error(r.error);
  } else if (total < kKeepFirstBuffer + 1) {
    buffer->assign(first.begin(), first.begin() + ptrdiff_t(total));
  } else {
    first.resize(size_t(total));
    buffer->swap(first);
  }
  *size = total;
  return E_SUCCESS;
}

Error DecodeItemToBuffer(const uint8_t* encoded, size_t size, const Key& ekey, std::vector<uint8_t>* buffer,
                         uint64_t* decodedSize, IKeyService* keys) {
  Decoder d(keys, nullptr);
  if (ekey.Size() && d.SetEKey(ekey, size, Decoder::kNoSize) != E_SUCCESS) return E_DATA_ERROR;
  Error e = d.DecodeAll(encoded, size, buffer, decodedSize, 0);
  // A missing key stays distinguishable for the caller; other failures become E_DATA_ERROR.
  if (e == E_SUCCESS || e == E_MISSING_CRYPTKEY) return e;
  return E_DATA_ERROR;
}

Error WriteItemFromBuffer(const uint8_t* bytes, size_t size, const Key& key, IQueryHandler* handler) {
  QueryParams q;
  q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  q.key = key;
  q.maxSize = size;
  q.span = {0, size};
  q.data = const_cast<uint8_t*>(bytes);
  return Error(handler->Query(q).error);
}

Error CollectResidentSpans(IResidentHandler* handler, const Key& key, uint64_t size, bool resident,
                           std::vector<FileSpan>* spans) {
  spans->assign(kFirstSpans, FileSpan{});
  // A count above the array's size means it was too small: 20 spans fail to fit in 16, so the
  // array grows to 20 and the handler is asked again. The limit ends the loop if the count keeps
  // growing.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t count = 0;
    Error e = handler->GetResidentSpans(key, {0, size}, resident, spans->data(), uint32_t(spans->size()), &count);
    if (e == E_NOT_FOUND) {
      spans->assign(1, FileSpan{0, size});
      return E_SUCCESS;
    }
    if (e != E_SUCCESS) {
      spans->clear();
      return e;
    }
    if (count <= spans->size()) {
      spans->resize(count);
      return E_SUCCESS;
    }
    spans->assign(count, FileSpan{});
  }
  spans->clear();
  return E_FAILURE;
}

}  // namespace kavo
