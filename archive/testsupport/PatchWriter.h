#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes patch bytes from their layouts, for tests and fuzz seeds.
namespace archive_testing {

struct ControlTriple {
  int32_t diff;   // bytes from the diff block
  int32_t extra;  // bytes from the extra block
  int32_t seek;   // move of the source position
};

// A little-endian 32-bit word, and the 16 bytes of an MD5, as layouts hold them.
std::string U32(uint32_t value);
std::string Md5(const std::string& bytes);
// The 28-byte metadata header a delta file's stored bytes begin with, in
// front of its patch: length, mark, patch length (the patch's own unless
// given) and the patch's MD5.
std::string DeltaHeader(const std::string& patch, uint32_t mark = 0x80000000, uint32_t patchLength = UINT32_MAX);

// A 32-bit sign-magnitude value in the low half of an 8-byte slot (or alone).
std::string SignMagnitude32(int32_t value);
std::string Bsdiff40(const std::vector<ControlTriple>& control, const std::string& diff, const std::string& extra,
                     uint32_t targetSize);
// The simplest patch from source to target: one triple over the common
// length with byte differences, the rest of the target as extra bytes.
std::string SimpleBsdiff40(const std::string& source, const std::string& target);
// Run-length tokens of the bytes; the length word is size + `adjustment`.
std::string Rle(const std::string& bytes, uint32_t adjustment = 0);
// The chunked container with MD5s of source and target.
std::string PtchPatch(const char* type, const std::string& data, const std::string& source, const std::string& target);
// The 24-byte legacy header and the transform data.
std::string LegacyPatchBytes(uint8_t flag, const std::string& data, const std::string& source, uint32_t targetSize,
                             uint16_t headerSize = 24, uint8_t version = 4);

}  // namespace archive_testing
