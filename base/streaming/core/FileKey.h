#pragma once

#include <cstdint>

namespace FileStack_Streaming {

// A process-wide number naming one normalised path (absolute, '/' separators,
// no trailing separator, lower case); every spelling of that path gets the
// same key. 0 when the path cannot be made absolute (nothing is remembered).
int32_t GetFileKey(const char* path);

}  // namespace FileStack_Streaming

namespace Corvanta::Streaming {

// Forgets every key; numbering goes on from the last key given.
void FreeFileKeys();

}  // namespace Corvanta::Streaming
