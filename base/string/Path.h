#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Path text functions. Both '/' and '\\' are separators; a function that
// writes one uses the style the path already has unless told otherwise.
// Sizes are capacities, terminator included; every copy is bounded.
namespace Corvanta::Path {

// base + separator + relative (its leading separators dropped), then every
// separator in the style of the first. Null for a null destination.
char* Combine(char* destination, size_t size, const char* base, const char* relative);
// folder + '/' + name, whole and byte for byte: '\\' is a name character here.
// No '/' is added after one that ends the folder, a name's leading ones are
// dropped, and an empty folder gives the name as it is.
std::string Join(std::string_view folder, std::string_view name);
// Splits just after the last separator; either output may be null or size 0.
void Split(const char* path, char* directory, size_t directorySize, char* fileName, size_t fileNameSize);
// Separator 0 means the path's own style. A path ending in the other style
// has it replaced; a full buffer loses its last character to the separator.
void AddTrailingSeparator(char* path, size_t size, char separator);
// Removes one trailing separator; returns the length before (0 for null).
size_t StripTrailingSeparator(char* path);
// Copies with every '\\' turned into '/'; returns the destination.
char* ToForwardSlashes(const char* source, char* destination, ptrdiff_t size);
// The same entry point under the name older callers use.
char* MakeForwardSlashes(const char* source, char* destination, ptrdiff_t size);
// Copies; from the first separator on, every separator takes that one's
// style. Null for a null destination or size 0 or less.
char* NormalizeSeparators(const char* source, char* destination, ptrdiff_t size);
// The first separator of the path, else '/' (also for null).
char GetSeparatorStyle(const char* path);
// After the last '.' of the last element, or the end when it has none; "" for null.
const char* GetExtension(const char* path);
// The position of that '.', or the end; "" for null.
const char* FindExtension(const char* path);
const char* GetExtensionAt(const char* path, ptrdiff_t offset);
// After the last separator (the whole path without one); "" for null.
const char* GetFileName(const char* path);
// True when the text holds one of * / : > < | ? "; false for null.
bool HasInvalidCharacters(const char* text);

}  // namespace Corvanta::Path
