#pragma once
// Byte classes of the HTTP codec.

namespace qhl::internal {

// Space, tab, LF, VT, FF and CR.
inline bool IsHTTPSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace qhl::internal
