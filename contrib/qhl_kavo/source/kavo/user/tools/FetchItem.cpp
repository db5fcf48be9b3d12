/*
 * Reads a stored item whose size the caller may not know into a buffer that fits it. FetchItem
 * reads a first step of 64 KiB and then picks a way to finish: keep that step, read the rest in
 * one go when the handler reported the size, or keep growing until a read comes back short. The
 * reads go through ReadSpan, which other code can also call for a single piece. The caller's data
 * and length change only on success.
 */
#include "kavo/tools/InstallerTool.h"

#include <cstring>
#include <vector>

#include "kavo/Error.h"
#include "kavo/user/tools/ReadSpan.h"

namespace kavo {

namespace {

constexpr uint64_t kFetchStep = 64 * 1024;
// 65536 * 0.9 is 58982.4, so items of up to 58982 bytes are copied into a smaller buffer and
// larger ones keep the step buffer.
constexpr uint64_t kCopyAtMost = 58983;  // below ~90 % of a step a fitted copy is worth it

// What each read of one item asks for.
struct ItemRead {
  // The key is held by reference, so an ItemRead must not outlive the key given to FetchItem.
  IQueryHandler* handler;
  const Key& key;
  uint32_t kind;
  uint32_t flags;

  QueryResult Span(uint8_t* into, uint64_t offset, uint64_t size) const {
    return ReadSpan(handler, key, into, offset, size, kind, flags);
  }
};

// On entry length is the number of bytes to ask for, on success the number that was read, which
// may be smaller.
QueryResult FetchExactly(const ItemRead& item, std::unique_ptr<uint8_t[]>& data, uint64_t& length) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[length]);
  QueryResult r = item.Span(out.get(), 0, length);
  if (r.error == E_SUCCESS) {
    data = std::move(out);
    length = r.bytes;
  }
  return r;
}

// The first step held the whole item.
QueryResult KeepFirstStep(QueryResult r, std::unique_ptr<uint8_t[]> step, uint64_t size,
                          std::unique_ptr<uint8_t[]>& data, uint64_t& length) {
  if (r.bytes < size) size = r.bytes;
  if (size < kCopyAtMost) {
    // An empty item gets a buffer of one byte and a length of 0, so success still hands over a
    // buffer.
    std::unique_ptr<uint8_t[]> fitted(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(fitted.get(), step.get(), size);
    data = std::move(fitted);
  } else {
    data = std::move(step);
  }
  length = size;
  r.bytes = size;
  return r;
}

// The size must be above kFetchStep, or the subtraction below would wrap. For 150000 bytes, 65536
// come from the first step and one read at offset 65536 fetches the other 84464; fewer than that
// is a failure.
QueryResult FetchRestOfKnownSize(const ItemRead& item, QueryResult r, const uint8_t* step, uint64_t size,
                                 std::unique_ptr<uint8_t[]>& data, uint64_t& length) {
  std::unique_ptr<uint8_t[]> whole(new uint8_t[size]);
  std::memcpy(whole.get(), step, kFetchStep);
  QueryResult rest = item.Span(whole.get() + kFetchStep, kFetchStep, size - kFetchStep);
  if (rest.error != E_SUCCESS) return rest;
  if (rest.bytes != size - kFetchStep) {
    rest.error = E_FAILURE;
    rest.bytes = 0;
    return rest;
  }
  data = std::move(whole);
  length = size;
  r.bytes = size;
  return r;
}

// Size unknown: grow until the first short read.
QueryResult FetchUntilShortRead(const ItemRead& item, QueryResult r, const uint8_t* step,
                                std::unique_ptr<uint8_t[]>& data, uint64_t& length) {
  std::vector<uint8_t> all(step, step + kFetchStep);
  for (;;) {
    const size_t at = all.size();
    all.resize(at + kFetchStep);
    // The pointer is taken after the resize, which may have moved the bytes. An item of 150000
    // bytes ends here with a read of 18928; one of exactly 131072 needs a further read that
    // succeeds with 0 bytes.
    QueryResult next = item.Span(all.data() + at, at, kFetchStep);
    if (next.error != E_SUCCESS) return next;
    all.resize(at + next.bytes);
    if (next.bytes < kFetchStep) break;
  }
  std::unique_ptr<uint8_t[]> out(new uint8_t[all.size()]);
  std::memcpy(out.get(), all.data(), all.size());
  data = std::move(out);
  length = all.size();
  r.bytes = length;
  return r;
}

}  // namespace

QueryResult ReadSpan(IQueryHandler* handler, const Key& key, uint8_t* into, uint64_t offset, uint64_t size,
                     uint32_t kind, uint32_t flags) {
  QueryParams p;
  p.kind = kind;
  p.key = key;
  p.span = {offset, size};
  p.data = into;
  p.flags = flags;
  return handler->Query(p);
}

// A length of 0 on entry means the size is not known to the caller; any other value is read as the
// exact amount to fetch.
QueryResult FetchItem(IQueryHandler* handler, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                      uint32_t flags) {
  QueryResult r;
  if (key.IsEmpty() || !handler) {
    r.error = key.IsEmpty() ? E_INVALID_KEY_FORMAT : E_INVALID_ARGUMENT;
    return r;
  }
  // With QF_EKEY no size is asked for, so the end of the item can only be seen from a short read.
  const bool sizeKnown = !(flags & QF_EKEY);
  const ItemRead item{handler, key, QA_READ_DATA | (sizeKnown ? uint32_t{QA_READ_MAXSIZE} : 0u), flags};
  if (length != 0) return FetchExactly(item, data, length);
  std::unique_ptr<uint8_t[]> step(new uint8_t[kFetchStep]);
  r = item.Span(step.get(), 0, kFetchStep);
  if (r.error != E_SUCCESS) return r;
  const uint64_t size = sizeKnown ? r.size : r.bytes;
  // A full first step is the whole item only if the reported size says so; without a size there
  // may be more behind it.
  if (size < kFetchStep || (sizeKnown && size == kFetchStep))
    return KeepFirstStep(r, std::move(step), size, data, length);
  if (sizeKnown) return FetchRestOfKnownSize(item, r, step.get(), size, data, length);
  return FetchUntilShortRead(item, r, step.get(), data, length);
}

}  // namespace kavo
