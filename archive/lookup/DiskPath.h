#pragma once

#include <cstddef>

// Archive names use '\\' between folders; the operating system wants '/'.
// Copies `text` (bounded; it may be `buffer` itself) with every '\\' turned into '/'.
void ToDiskPath(const char* text, char* buffer, size_t size);
// Copies with every '/' turned into '\\'.
void ToArchivePath(const char* text, char* buffer, size_t size);
