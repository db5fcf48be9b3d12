/*
 * Builds patch containers as byte strings, with sizes, checksums and digests worked out from the
 * arguments. SimpleBsdiff40 derives a patch from two inputs and lays it out through Bsdiff40.
 * PtchPatch and LegacyPatchBytes wrap ready-made transform data without looking inside it.
 */
#include "archive/testsupport/PatchWriter.h"

#include <zlib.h>

#include <algorithm>

#include "base/hash/MD5.h"

namespace archive_testing {

std::string U32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string Md5(const std::string& bytes) {
  const auto digest = Corvanta::Hash::MD5(bytes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), 16);
}

std::string DeltaHeader(const std::string& patch, uint32_t mark, uint32_t patchLength) {
  // The explicit 4 keeps the literal's NUL bytes; 0x1c is 28 = 4 + 4 + 4 + 16. The digest covers
  // the real patch even when patchLength states another size.
  return std::string("\x1c\0\0\0", 4) + U32(mark) +
         U32(patchLength == UINT32_MAX ? static_cast<uint32_t>(patch.size()) : patchLength) + Md5(patch);
}

std::string SignMagnitude32(int32_t value) {
  // Widening to 64 bits keeps the negation defined for INT32_MIN. For -5 the result is 0x80000005.
  const uint32_t magnitude =
      value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
  return U32(magnitude | (value < 0 ? 0x80000000u : 0));
}

std::string Bsdiff40(const std::vector<ControlTriple>& control, const std::string& diff, const std::string& extra,
                     uint32_t targetSize) {
  std::string controlBytes;
  for (const ControlTriple& t : control)
    controlBytes += SignMagnitude32(t.diff) + SignMagnitude32(t.extra) + SignMagnitude32(t.seek);
  const std::string high(4, '\0');
  // Three 8-byte size slots follow the 8-byte mark, so control starts at offset 32, with 12 bytes
  // per triple. Extra has no size field: it is what remains.
  return "BSDIFF40" + SignMagnitude32(static_cast<int32_t>(controlBytes.size())) + high +
         SignMagnitude32(static_cast<int32_t>(diff.size())) + high + SignMagnitude32(static_cast<int32_t>(targetSize)) +
         high + controlBytes + diff + extra;
}

std::string SimpleBsdiff40(const std::string& source, const std::string& target) {
  const size_t common = std::min(source.size(), target.size());
  std::string diff(common, '\0');
  // Differences wrap modulo 256: target 0x01 minus source 0x02 is stored as 0xFF.
  for (size_t i = 0; i < common; ++i) diff[i] = static_cast<char>(target[i] - source[i]);
  return Bsdiff40({{static_cast<int32_t>(common), static_cast<int32_t>(target.size() - common), 0}}, diff,
                  target.substr(common), static_cast<uint32_t>(target.size()));
}

std::string Rle(const std::string& bytes, uint32_t adjustment) {
  std::string out = U32(static_cast<uint32_t>(bytes.size()) + adjustment);
  for (size_t i = 0; i < bytes.size();) {
    size_t zeros = 0;
    while (i + zeros < bytes.size() && bytes[i + zeros] == 0 && zeros < 128) ++zeros;
    if (zeros > 0) {
      // Tokens hold count - 1 in seven bits, hence the limit of 128; the top bit marks literals.
      // Bytes 41 42 00 00 00 become 81 41 42 02 after the size word.
      out += static_cast<char>(zeros - 1);
      i += zeros;
      continue;
    }
    size_t literal = 0;
    while (i + literal < bytes.size() && bytes[i + literal] != 0 && literal < 128) ++literal;
    out += static_cast<char>(0x80 | (literal - 1));
    out += bytes.substr(i, literal);
    i += literal;
  }
  return out;
}

std::string PtchPatch(const char* type, const std::string& data, const std::string& source, const std::string& target) {
  std::string ptch =
      "PTCH" + U32(0) + U32(static_cast<uint32_t>(source.size())) + U32(static_cast<uint32_t>(target.size()));
  std::string md5 = "MD5_" + U32(40) + Md5(source) + Md5(target);
  // The 12 counts tag, size word and type, so `type` must have four readable bytes.
  std::string xfrm = "XFRM" + U32(static_cast<uint32_t>(12 + data.size())) + std::string(type, 4) + data;
  std::string all = ptch + md5 + xfrm;
  const std::string size = U32(static_cast<uint32_t>(all.size()));
  // The total is known only once the chunks are joined, so it replaces the zero word behind the
  // tag.
  all.replace(4, 4, size);
  return all;
}

std::string LegacyPatchBytes(uint8_t flag, const std::string& data, const std::string& source, uint32_t targetSize,
                             uint16_t headerSize, uint8_t version) {
  std::string header;
  header += static_cast<char>(headerSize & 0xFF);
  header += static_cast<char>(headerSize >> 8);
  header += static_cast<char>(version);
  header += static_cast<char>(flag);
  header += U32(
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(source.data()), static_cast<uInt>(source.size()))));
  header += U32(static_cast<uint32_t>(source.size())) + U32(targetSize) + std::string(8, '\0');
  return header + data;
}

}  // namespace archive_testing
