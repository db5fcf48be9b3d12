#pragma once
// Byte-level parsing of HTTP/1.1 response heads: finding the end of a head,
// the status line, header unfolding and lookup, and the Content-Range value.

#include <cstddef>
#include <cstdint>

namespace qhl {

// The largest response head accepted; a longer one is a protocol error.
constexpr size_t kHTTPMaxHeadSize = 65536;

// Length of the head through its empty line (LF LF or LF CR LF), or 0 when
// the bytes hold no complete head yet.
size_t FindHTTPHeadEnd(const void* bytes, size_t count);

// 0 while the head is incomplete, -1 when it is complete with an invalid
// status line or when it outgrows kHTTPMaxHeadSize, else its length.
ptrdiff_t HTTPHeadLength(const void* bytes, size_t count);

// Length of the status line with its line end, or 0 when it is invalid; the
// outputs are written only on success.
size_t ParseHTTPStatusLine(const void* bytes, size_t count, uint32_t* major, uint32_t* minor, uint32_t* status);

// Rewrites a head in place into NUL-terminated lines (continuations joined,
// trailing white space dropped), ending with an empty line; returns the
// length through the last NUL. The buffer needs count + 2 bytes.
size_t UnfoldHTTPHeaders(char* head, size_t count);

// The value of the index-th field of that name (any letter case) in an
// unfolded block, or null.
const char* FindHTTPHeader(const char* block, size_t length, const char* name, uint32_t index);

// "bytes first-last/total" (total "*" gives all ones); false for anything else,
// an unsatisfied range ("*") included.
bool ParseHTTPContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* total);

// Whether a Connection field value lists the token (any letter case).
bool HTTPConnectionHasToken(const char* value, const char* token);

}  // namespace qhl
