/*
 * Copies a path into a bounded buffer while swapping its folder separators, in either direction
 * through one helper.
 */
#include "archive/lookup/DiskPath.h"

#include <algorithm>
#include <cstring>

namespace {
// A null text gives an empty string, and a long one is cut to size - 1 characters to leave room
// for the terminator.
void CopyReplacing(const char* text, char* buffer, size_t size, char from, char to) {
  if (buffer == nullptr || size == 0) return;
  if (text == nullptr) text = "";
  // memmove: the text may be the buffer itself.
  const size_t length = std::min(std::strlen(text), size - 1);
  std::memmove(buffer, text, length);
  buffer[length] = '\0';
  for (char* c = buffer; *c != '\0'; ++c)
    if (*c == from) *c = to;
}
}  // namespace

void ToDiskPath(const char* text, char* buffer, size_t size) { CopyReplacing(text, buffer, size, '\\', '/'); }
void ToArchivePath(const char* text, char* buffer, size_t size) { CopyReplacing(text, buffer, size, '/', '\\'); }
