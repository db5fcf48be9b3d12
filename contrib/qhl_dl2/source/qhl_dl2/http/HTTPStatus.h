#pragma once
// Names of HTTP status codes for log lines.

#include <cstdint>

namespace qhl {

// "HTTP_NONE" for 0, "HTTP_<code>" for codes without a name of their own,
// null above 599.
const char* HTTPStatusToString(uint32_t status);

}  // namespace qhl
