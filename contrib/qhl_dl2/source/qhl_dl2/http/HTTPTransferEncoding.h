#pragma once
// Transfer codings of an HTTP/1.1 message and the parser of a
// Transfer-Encoding field value.

#include <cstdint>

namespace qhl {

enum HTTPTransferEncoding : uint32_t {
  HTTP_TRANSFER_UNKNOWN = 0,
  HTTP_TRANSFER_CHUNKED = 1,
  HTTP_TRANSFER_IDENTITY = 2,
  HTTP_TRANSFER_GZIP = 3,
  HTTP_TRANSFER_COMPRESS = 4,
  HTTP_TRANSFER_DEFLATE = 5,
};

constexpr uint32_t kHTTPMaxTransferCodings = 4;

// A coding token (any letter case) or an enumerator name (exact).
HTTPTransferEncoding ParseHTTPTransferEncoding(const char* token);

// Splits a field value into at most four codings. An unknown or over-long
// token turns the whole list into the single coding HTTP_TRANSFER_UNKNOWN;
// a fifth known coding fails. A null value is no coding.
bool ParseHTTPTransferCodings(const char* value, HTTPTransferEncoding codings[kHTTPMaxTransferCodings],
                              uint32_t* count);

}  // namespace qhl
