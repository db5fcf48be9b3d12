#pragma once

// The three rings of recent lines kept by the core: key 0 holds every
// level, key 1 info and above, key 2 warnings and above.

#include <cstddef>

namespace crv::log {

// Copies the newest whole lines (oldest first, joined by line feeds, no
// final one) into dest, always terminated, and returns how many were copied.
// max_lines 0 means as many as fit.
int GetRecentLines(int ring_key, char* dest, size_t dest_size, int max_lines);
int CountRecentLines(int ring_key, int* out_length);
void ClearRecentLines();

}  // namespace crv::log
