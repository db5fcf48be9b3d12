#pragma once

#include <cstdint>

// The word-oriented stream cipher of archive tables and enciphered sectors.
// Both directions work on length / 4 little-endian words in place; the 0 to
// 3 bytes after the last whole word are left as they are.
void DecryptBlock(void* data, uint32_t length, uint32_t key);
void EncryptBlock(void* data, uint32_t length, uint32_t key);
