#pragma once

#include <cstdint>
#include <ctime>

namespace kavo {

// Reads "YYYY[-]MM[-]DD[THH[[:]MM[[:]SS]]][Z]" as UTC seconds since 1970. The
// cursor moves over what was read, also on failure. A "+hh:mm"/"-hh:mm" suffix
// is left unread with a warning: the time is taken as UTC.
bool ParseTimestamp(const char** cursor, uint32_t* seconds);
// "YYYY-MM-DDTHH:MM:SSZ" and a NUL; the buffer holds at least 21 bytes.
char* FormatTimestamp(char* buffer, uint32_t seconds);
// Seconds of a broken-down UTC time, modulo 2^32; years before 1970 count as 1970.
uint32_t TmToEpoch(const std::tm& time);

}  // namespace kavo
