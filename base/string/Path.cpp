/*
 * Joins, splits and rewrites path texts in buffers the caller owns, and finds names and extensions
 * as pointers into the caller's path. Joining in a buffer runs in a fixed order: copy the base,
 * end it with a separator, append the rest, then bring all separators to the style of the first.
 * The string version skips that and treats only '/' as a separator.
 */
#include "base/string/Path.h"

#include <cstring>

#include "base/string/Copy.h"
#include "base/string/Search.h"

namespace Corvanta::Path {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

char* Combine(char* destination, size_t size, const char* base, const char* relative) {
  if (!destination) return nullptr;
  if (size == 0) return destination;
  String::Copy(destination, base, size);
  // An empty base gets no separator, so "" and "b" give "b", not "/b". For "C:\a" and "/b/c" the
  // buffer goes from "C:\a\" to "C:\a\b/c" to "C:\a\b\c".
  if (destination[0] != '\0') AddTrailingSeparator(destination, size, 0);
  if (relative) {
    while (IsSeparator(*relative)) ++relative;
    String::Append(destination, relative, size);
  }
  // In place is safe: the copy only ever writes at or behind what it reads.
  NormalizeSeparators(destination, destination, static_cast<ptrdiff_t>(size));
  return destination;
}

std::string Join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string joined(folder);
  // The folder is known not to be empty here, which back() requires.
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

void Split(const char* path, char* directory, size_t directorySize, char* fileName, size_t fileNameSize) {
  if (!path) path = "";
  const char* last = String::FindLastSeparator(path);
  // The cut lies just after the separator: in "/x/y.txt" the last one is at 2, so 3 characters go
  // to the directory. Without a separator it is 0 and the whole path is the file name.
  size_t cut = last ? size_t(last - path) + 1 : 0;
  if (directory && directorySize) {
    size_t n = cut < directorySize - 1 ? cut : directorySize - 1;
    std::memcpy(directory, path, n);
    directory[n] = '\0';
  }
  if (fileName && fileNameSize) String::Copy(fileName, path + cut, fileNameSize);
}

void AddTrailingSeparator(char* path, size_t size, char separator) {
  if (!path || size < 2) return;
  if (separator == 0) separator = GetSeparatorStyle(path);
  size_t length = strnlen(path, size);
  if (length > 0 && path[length - 1] == separator) return;
  if (length > 0 && length < size && IsSeparator(path[length - 1])) {
    path[length - 1] = separator;
    return;
  }
  // At most size - 2, to leave room for the separator and the terminator: "abc" in 4 bytes gives
  // at = 2 and "ab/".
  size_t at = length < size - 2 ? length : size - 2;
  path[at] = separator;
  path[at + 1] = '\0';
}

size_t StripTrailingSeparator(char* path) {
  if (!path) return 0;
  size_t length = std::strlen(path);
  if (length > 0 && IsSeparator(path[length - 1])) path[length - 1] = '\0';
  return length;
}

char* ToForwardSlashes(const char* source, char* destination, ptrdiff_t size) {
  if (!destination || size <= 0) return destination;
  size_t i = 0;
  if (source) {
    // The bound keeps one byte for the terminator.
    for (; i + 1 < size_t(size) && source[i]; ++i) destination[i] = source[i] == '\\' ? '/' : source[i];
  }
  destination[i] = '\0';
  return destination;
}

char* MakeForwardSlashes(const char* source, char* destination, ptrdiff_t size) {
  return ToForwardSlashes(source, destination, size);
}

char* NormalizeSeparators(const char* source, char* destination, ptrdiff_t size) {
  if (!destination || size <= 0) return nullptr;
  size_t i = 0;
  if (source) {
    // Stays 0 until the first separator is met, which then sets the style: "a\b/c" becomes
    // "a\b\c".
    char style = 0;
    for (; i + 1 < size_t(size) && source[i]; ++i) {
      char c = source[i];
      if (IsSeparator(c)) {
        if (!style) style = c;
        c = style;
      }
      destination[i] = c;
    }
  }
  destination[i] = '\0';
  return destination;
}

char GetSeparatorStyle(const char* path) {
  const char* first = path ? String::FindSeparator(path) : nullptr;
  return first ? *first : '/';
}

const char* FindExtension(const char* path) {
  if (!path) return "";
  // Searching only the last element keeps a dot in a folder name from counting, as in "/a.b/c".
  const char* name = GetFileName(path);
  const char* dot = std::strrchr(name, '.');
  return dot ? dot : name + std::strlen(name);
}

const char* GetExtension(const char* path) {
  if (!path) return "";
  const char* dot = FindExtension(path);
  return *dot == '.' ? dot + 1 : dot;
}

// Offset 0 is the dot itself and 1 the character after it; the caller must keep the offset within
// the text.
const char* GetExtensionAt(const char* path, ptrdiff_t offset) { return path ? FindExtension(path) + offset : ""; }

const char* GetFileName(const char* path) {
  if (!path) return "";
  const char* last = String::FindLastSeparator(path);
  return last ? last + 1 : path;
}

// '/' is in the set but '\' is not, so this suits a single name rather than a path with '/' in it.
bool HasInvalidCharacters(const char* text) { return text && std::strpbrk(text, "*/:><|?\"") != nullptr; }

}  // namespace Corvanta::Path
