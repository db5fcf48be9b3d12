/*
 * Lays out an archive index in memory: sorted entries in zero-filled blocks, then the TOC, the TOC
 * hash and a 20-byte footer. The digests form a chain, from block to TOC to footer and index key,
 * so each is computed only after the bytes it covers are final.
 */
#include "kavo/game/static_archive/testsupport/IndexBuilder.h"

#include "base/string/BigEndian.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace kavo::test {
namespace {

std::string Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

std::string IndexBuilder::Build() const {
  std::vector<Entry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  const uint32_t block = blockKiB * 1024;
  const uint32_t width = keySize + sizeBytes + offsetBytes;
  // With the default widths an entry is 16 + 4 + 4 = 24 bytes and a block holds 170. If an entry
  // has no width or exceeds the block, this is 0 and no blocks are written.
  const uint32_t perBlock = width ? block / width : 0;
  std::string data, tocKeys, tocHashes;
  for (size_t first = 0; perBlock && first < sorted.size(); first += perBlock) {
    std::string b;
    size_t last = std::min(sorted.size(), first + perBlock);
    for (size_t i = first; i < last; ++i) {
      b += sorted[i].key.substr(0, keySize);
      Corvanta::BigEndian::Append(b, sorted[i].size, sizeBytes);
      Corvanta::BigEndian::Append(b, sorted[i].offset, offsetBytes);
    }
    // The fill must come before hashing, as the block hash covers the whole block.
    b.resize(block, '\0');
    // The TOC holds each block's last key.
    tocKeys += sorted[last - 1].key.substr(0, keySize);
    tocHashes += Md5(b).substr(0, hashSize);
    data += b;
  }
  std::string toc = tocKeys + tocHashes;
  std::string footer(20, '\0');
  footer[0] = 1;
  footer[3] = static_cast<char>(blockKiB);
  footer[4] = static_cast<char>(offsetBytes);
  footer[5] = static_cast<char>(sizeBytes);
  footer[6] = static_cast<char>(keySize);
  footer[7] = static_cast<char>(hashSize);
  uint32_t n = footerEntryCount >= 0 ? static_cast<uint32_t>(footerEntryCount) : static_cast<uint32_t>(sorted.size());
  // The count is little-endian, unlike the entry fields: 777 is stored as 09 03 00 00.
  for (int i = 0; i < 4; ++i) footer[8 + i] = static_cast<char>(n >> (8 * i));
  std::string out = data + toc + Md5(toc).substr(0, hashSize) + footer;
  FixFooterChecksum(out);
  return out;
}

// Must run after all other footer changes; needs at least 20 bytes.
void IndexBuilder::FixFooterChecksum(std::string& bytes) {
  std::string footer = bytes.substr(bytes.size() - 20);
  std::fill(footer.begin() + 12, footer.end(), '\0');
  std::string sum = Md5(footer).substr(0, 8);
  bytes.replace(bytes.size() - 8, 8, sum);
}

Key IndexBuilder::IndexKey(const std::string& bytes) {
  uint32_t hashSize = static_cast<uint8_t>(bytes[bytes.size() - 13]);
  std::string digest = Md5(bytes.substr(bytes.size() - 20 - hashSize));
  return Key(digest.data(), digest.size());
}

// Byte i depends only on n and i, so a shorter key is a prefix of a longer one with the same n.
std::string TestKey(uint32_t n, uint32_t length) {
  std::string key(length, '\0');
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (uint32_t i = 0; i < length; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    key[i] = static_cast<char>(x >> 56);
  }
  return key;
}

}  // namespace kavo::test
