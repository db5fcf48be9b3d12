#pragma once

#include <cstddef>

// Bounded copies into caller buffers. A size is the destination's capacity,
// terminator included; a destination of size 0 is never written.
namespace Corvanta::String {

// At most size - 1 characters, always terminated; a null source copies as
// empty. Returns the characters copied (0 for a null destination or size 0).
size_t Copy(char* destination, const char* source, size_t size);
// The same with the size before the source.
size_t CopyInto(char* destination, size_t size, const char* source);
// Appends after the terminator found within the first size bytes, up to
// size - 1 characters in all. Returns the new length, or size (appending
// nothing) when no terminator lies within size.
size_t Append(char* destination, const char* source, size_t size);
// malloc'd copy; null for null.
char* Duplicate(const char* text);
// strlen; 0 for null.
size_t Length(const char* text);

}  // namespace Corvanta::String
