#pragma once

#include <cstddef>

namespace Corvanta::String {

// Copies source into destination (size bytes, always terminated) with every
// occurrence of pattern replaced. A null pattern or replacement is empty; an
// empty pattern replaces nothing. When the text no longer fits, as much as
// fits is written. Returns the destination when something was replaced,
// else the source; a null source or destination returns the source and
// writes nothing.
const char* ReplaceAll(const char* source, char* destination, size_t size, const char* pattern, const char* replacement,
                       bool caseSensitive, bool wholeWords);

}  // namespace Corvanta::String
