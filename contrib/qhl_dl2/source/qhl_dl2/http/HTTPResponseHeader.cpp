/*
 * Turns the bytes of one response head into status, version and body framing. Parse copies the
 * head into a buffer the object owns; ParseInPlace checks the status line, rewrites that copy into
 * null-ended lines and looks up its fields through FindHeader. Framing is worked out in local
 * variables, and members are written after the last check, so a refused head keeps the default
 * framing.
 */
#include "qhl_dl2/http/HTTPResponseHeader.h"

#include <cstdlib>
#include <cstring>

#include "qhl_dl2/http/HTTPHead.h"
#include "qhl_dl2/http/internal/HTTPText.h"

namespace qhl {

HTTPResponseHeader HTTPResponseHeader::Parse(const void* bytes, size_t count) {
  HTTPResponseHeader header;
  if (count == 0) return header;
  // The two extra bytes leave room for UnfoldHTTPHeaders, which rewrites this buffer in place.
  header.bytes_.reset(new char[count + 2]);
  std::memcpy(header.bytes_.get(), bytes, count);
  header.length_ = count;
  header.ParseInPlace();
  return header;
}

// The result points into the owned buffer, so it survives a move of the header but not the
// buffer's release.
const char* HTTPResponseHeader::FindHeader(const char* name, uint32_t index) const {
  if (!bytes_) return nullptr;
  return FindHTTPHeader(bytes_.get(), length_, name, index);
}

HTTPResponseHeader& HTTPResponseHeader::MoveAssign(HTTPResponseHeader& other) noexcept {
  if (this == &other) return *this;
  bytes_ = std::move(other.bytes_);
  length_ = other.length_;
  major_ = other.major_;
  minor_ = other.minor_;
  status_ = other.status_;
  std::memcpy(codings_, other.codings_, sizeof codings_);
  codingCount_ = other.codingCount_;
  bodyLength_ = other.bodyLength_;
  offset_ = other.offset_;
  total_ = other.total_;
  other.length_ = 0;
  return *this;
}

// Every Content-Length line must hold the same plain decimal number; an
// empty, signed, overflowing or conflicting value would frame the body wrongly.
bool HTTPResponseHeader::ReadContentLength(uint64_t* length) const {
  bool found = false;
  for (uint32_t index = 0;; ++index) {
    const char* value = FindHeader("Content-Length", index);
    if (value == nullptr) return found;
    const char* p = value;
    uint64_t v = 0;
    while (internal::IsDigit(*p)) {
      uint64_t digit = static_cast<uint64_t>(*p - '0');
      // Tests before multiplying, so v cannot wrap: for 18446744073709551616 the last digit 6
      // gives a bound of 1844674407370955160, v is one more, and the value is refused.
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
      ++p;
    }
    if (p == value) return false;
    while (internal::IsHTTPSpace(*p)) ++p;
    if (*p != '\0') return false;
    if (found && v != *length) return false;
    *length = v;
    found = true;
  }
}

void HTTPResponseHeader::ParseInPlace() {
  if (status_ != 0) std::abort();  // parsed twice
  uint32_t major, minor, status;
  // Must run before unfolding, because the status line needs its line end to be accepted.
  if (ParseHTTPStatusLine(bytes_.get(), length_, &major, &minor, &status) == 0) return;
  length_ = UnfoldHTTPHeaders(bytes_.get(), length_);

  const char* contentLength = FindHeader("Content-Length");
  const char* transferEncoding = FindHeader("Transfer-Encoding");
  bool announced = contentLength != nullptr || transferEncoding != nullptr;

  HTTPTransferEncoding codings[kHTTPMaxTransferCodings];
  uint32_t count = 0;
  if (transferEncoding != nullptr) {
    uint32_t parsed;
    if (!ParseHTTPTransferCodings(transferEncoding, codings, &parsed)) return;
    // Identity changes no bytes, so it is dropped; "identity" with Content-Length 10 ends with
    // count 0 and length 10.
    for (uint32_t i = 0; i < parsed; ++i)
      if (codings[i] != HTTP_TRANSFER_IDENTITY) codings[count++] = codings[i];
    // Without chunked as the last coding the chunks cannot mark the body's end, so "chunked, gzip"
    // collapses to one unknown coding.
    if (count > 0 && codings[count - 1] != HTTP_TRANSFER_CHUNKED) {
      codings[0] = HTTP_TRANSFER_UNKNOWN;
      count = 1;
    }
    for (uint32_t i = 0; i + 1 < count; ++i)
      if (codings[i] == HTTP_TRANSFER_CHUNKED) return;
  }

  uint64_t length = kUnknown;
  // Content-Length is read only when no coding remains; otherwise the length stays kUnknown.
  if (count == 0 && contentLength != nullptr && !ReadContentLength(&length)) return;

  switch (status) {
    case 206: {
      uint64_t first, last, total;
      if (!ParseHTTPContentRange(FindHeader("Content-Range"), &first, &last, &total)) return;
      // The last byte lies inside the resource; an unknown total still
      // leaves room for the length to be counted.
      if (first > last || last >= total) return;
      // Both ends are inclusive, so 499-499 is one byte. The check last < total also keeps the + 1
      // from wrapping to 0.
      bodyLength_ = last - first + 1;
      offset_ = first;
      total_ = total;
      // A coded range still needs its coding removed before the bytes count;
      // the caller decodes or refuses it.
      std::memcpy(codings_, codings, sizeof(HTTPTransferEncoding) * count);
      codingCount_ = count;
      break;
    }
    case 204:
      if (announced) return;
      bodyLength_ = 0;
      offset_ = 0;
      total_ = 0;
      codingCount_ = 0;
      break;
    case 200:
      if (!announced) return;
      [[fallthrough]];
    default:
      bodyLength_ = length;
      offset_ = 0;
      std::memcpy(codings_, codings, sizeof(HTTPTransferEncoding) * count);
      codingCount_ = count;
      // A 200 body is the whole resource, so its length is the total; a 404 of 7 bytes gets total
      // 0.
      total_ = status == 200 ? length : 0;
      break;
  }
  major_ = major;
  minor_ = minor;
  status_ = status;
}

}  // namespace qhl
