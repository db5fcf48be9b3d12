/*
 * Reads Transfer-Encoding values: the list parser cuts the value at commas and passes each token
 * to the single-token parser. Order is kept, because the caller checks that chunked comes last.
 */
#include "qhl_dl2/http/HTTPTransferEncoding.h"

#include <cstring>

#include "base/string/Compare.h"
#include "qhl_dl2/http/internal/HTTPText.h"

namespace qhl {

HTTPTransferEncoding ParseHTTPTransferEncoding(const char* token) {
  if (token == nullptr) return HTTP_TRANSFER_UNKNOWN;
  static constexpr struct {
    const char* token;
    const char* name;
    HTTPTransferEncoding value;
  } kCodings[] = {
      {"chunked", "HTTP_TRANSFER_CHUNKED", HTTP_TRANSFER_CHUNKED},
      {"identity", "HTTP_TRANSFER_IDENTITY", HTTP_TRANSFER_IDENTITY},
      {"gzip", "HTTP_TRANSFER_GZIP", HTTP_TRANSFER_GZIP},
      {"compress", "HTTP_TRANSFER_COMPRESS", HTTP_TRANSFER_COMPRESS},
      {"deflate", "HTTP_TRANSFER_DEFLATE", HTTP_TRANSFER_DEFLATE},
  };
  for (const auto& c : kCodings)
    if (Corvanta::String::CompareNoCase(token, c.token) == 0 || std::strcmp(token, c.name) == 0) return c.value;
  return HTTP_TRANSFER_UNKNOWN;
}

bool ParseHTTPTransferCodings(const char* value, HTTPTransferEncoding codings[kHTTPMaxTransferCodings],
                              uint32_t* count) {
  *count = 0;
  if (value == nullptr) return true;
  const char* p = value;
  for (;;) {
    while (internal::IsHTTPSpace(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',' && !internal::IsHTTPSpace(*p)) ++p;
    size_t length = static_cast<size_t>(p - start);
    HTTPTransferEncoding coding = HTTP_TRANSFER_UNKNOWN;
    // 15 characters and the null fill the buffer; a longer token stays unknown. The enumerator
    // names are all longer, so they match only in direct calls.
    if (length <= 15) {
      char token[16];
      std::memcpy(token, start, length);
      token[length] = '\0';
      coding = ParseHTTPTransferEncoding(token);
    }
    // Tested before the limit, so an unknown fifth token gives the single unknown coding, while a
    // known fifth one fails.
    if (coding == HTTP_TRANSFER_UNKNOWN) {
      codings[0] = HTTP_TRANSFER_UNKNOWN;
      *count = 1;
      return true;
    }
    if (*count == kHTTPMaxTransferCodings) return false;
    codings[(*count)++] = coding;
    // Skips whatever follows the token within its element. After a trailing comma the loop runs
    // once more and finds an empty, unknown token.
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr) return true;
    p = comma + 1;
  }
}

}  // namespace qhl
