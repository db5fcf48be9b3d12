/*
 * Lays out an index image as a header, a sorted section and pages of update entries, then fills in
 * the hashes. Build writes the data first and calls FixHashes last, because the hashes cover the
 * finished bytes. FixHashes takes its sizes from the image itself, so it also works on altered
 * images and stops at the first part that does not fit.
 */
#include "kavo/testsupport/IndexFileImage.h"

#include <cstring>

#include "kavo/Lookup3.h"

namespace kavo::test {
namespace {

void PutU32(std::vector<uint8_t>& image, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const std::vector<uint8_t>& image, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{image[at + i]} << (8 * i);
  return v;
}
void PutLocation(uint8_t* p, uint64_t v) {
  for (int i = 4; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

std::string IndexKey(const std::string& text) {
  std::string key = text.substr(0, 9);
  key.resize(9, '\0');
  return key;
}

std::vector<uint8_t> IndexFileImage::Build() const {
  // Rounds the 8 bytes of size and hash plus the header up to a multiple of 16: a headerSize of 16
  // gives 39 / 16 * 16 = 32.
  const size_t s = (headerSize + 23) / 16 * 16;
  const size_t b = sorted.size() * 18;
  // The updates start on a 4096-byte boundary; with no sorted entries, 32 + 8 rounds up to 4096.
  const size_t u = (s + 8 + b + 4095) / 4096 * 4096;
  std::vector<uint8_t> image(u + size_t{updatePages} * 512, 0);
  PutU32(image, 0, headerSize);
  uint8_t* header = image.data() + 8;
  header[0] = 7;
  header[2] = bucket;
  header[4] = 4;
  header[5] = 5;
  header[6] = 9;
  header[7] = segmentBits;
  std::memcpy(header + 8, &maxSize, 8);
  PutU32(image, s, static_cast<uint32_t>(b));
  for (size_t i = 0; i < sorted.size(); ++i) {
    uint8_t* e = image.data() + s + 8 + i * 18;
    std::memcpy(e, IndexKey(sorted[i].key).data(), 9);
    PutLocation(e + 9, sorted[i].location);
    for (int k = 0; k < 4; ++k) e[14 + k] = static_cast<uint8_t>(sorted[i].size >> (8 * k));
  }
  for (size_t i = 0; i < updates.size(); ++i) {
    // A 512-byte page holds 21 slots of 24 bytes, so update 21 opens the second page. There must
    // be no more than updatePages * 21 updates, as the image was sized from updatePages.
    uint8_t* e = image.data() + u + (i / 21) * 512 + (i % 21) * 24;
    std::memcpy(e + 4, IndexKey(updates[i].key).data(), 9);
    PutLocation(e + 13, updates[i].location);
    for (int k = 0; k < 4; ++k) e[18 + k] = static_cast<uint8_t>(updates[i].size >> (8 * k));
    e[22] = updates[i].status;
    e[0] = 1;  // marks the slot used for FixHashes
  }
  FixHashes(image);
  return image;
}

void IndexFileImage::FixHashes(std::vector<uint8_t>& image) {
  if (image.size() < 8) return;
  const uint64_t h = GetU32(image, 0);
  if (h + 8 > image.size()) return;
  uint32_t pc = 0, pb = 0;
  HashLittle2(image.data() + 8, static_cast<size_t>(h), &pc, &pb);
  PutU32(image, 4, pc);
  const uint64_t s = (h + 23) / 16 * 16;
  if (s + 8 > image.size()) return;
  const uint64_t b = GetU32(image, s);
  if (s + 8 + b > image.size()) return;
  pc = pb = 0;
  // pc and pb carry over from one entry to the next, so the one stored hash depends on all entries
  // and their order.
  for (uint64_t i = 0; i < b / 18; ++i) HashLittle2(image.data() + s + 8 + i * 18, 18, &pc, &pb);
  PutU32(image, s + 4, pc);
  const uint64_t u = (s + 8 + b + 4095) / 4096 * 4096;
  if (u > image.size()) return;
  for (uint64_t p = 0; u + (p + 1) * 512 <= image.size(); ++p) {
    for (int i = 0; i < 21; ++i) {
      uint8_t* e = image.data() + u + p * 512 + i * 24;
      // The first unused slot ends the whole pass, later pages included, so used slots must be
      // contiguous and have a nonzero first word.
      if (GetU32(image, e - image.data()) == 0) return;
      // The 19 bytes are key, location, size and status (9 + 5 + 4 + 1). Setting the top bit keeps
      // the stored word from being zero, which would read as unused.
      PutU32(image, e - image.data(), HashLittle(e + 4, 19, 0) | 0x80000000u);
    }
  }
}

}  // namespace kavo::test
