// Opens arbitrary bytes as an archive index and looks keys up in it. An odd
// first byte builds a well-formed index from the input instead and then
// damages one byte of it, so that the block and TOC paths are reached too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/game/static_archive/testsupport/IndexBuilder.h"
#include "kavo/static_archive/StaticArchiveIndex.h"

namespace {

std::string Build(const uint8_t* data, size_t size) {
  kavo::test::IndexBuilder b;
  b.keySize = 1 + data[0] % 16;
  b.offsetBytes = data[1] % 9;
  b.sizeBytes = data[2] % 9;
  b.blockKiB = 1 + data[3] % 2;
  const uint32_t damageAt = data[4] | uint32_t{data[5]} << 8 | uint32_t{data[6]} << 16;
  data += 7;
  size -= 7;
  for (size_t at = 0; at + b.keySize <= size && b.entries.size() < 4000; at += b.keySize) {
    std::string key(reinterpret_cast<const char*>(data + at), b.keySize);
    b.entries.push_back({key, at, size - at});
  }
  if (b.offsetBytes + b.sizeBytes + b.keySize > b.blockKiB * 1024) return {};
  std::string bytes = b.Build();
  if (damageAt & 1) bytes[(damageAt >> 1) % bytes.size()] ^= static_cast<char>(damageAt >> 16 | 1);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo;
  if (size < 8) return 0;
  std::string bytes =
      (data[0] & 1) ? Build(data + 1, size - 1) : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  if (bytes.size() < 24) return 0;
  // The key of the bytes' own tail, so that the key check lets them through.
  uint32_t hashSize = static_cast<uint8_t>(bytes[bytes.size() - 13]);
  Key key;
  if (hashSize + 20 <= bytes.size())
    ComputeMD5Key(key, bytes.data() + bytes.size() - 20 - hashSize, hashSize + 20);
  else
    key = Key(data, 16 < size ? 16 : size);
  if (key.size != 16) return 0;

  Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
  if (index->LoadFromCopy(bytes.data(), bytes.size(), key) != E_SUCCESS) return 0;
  index->VerifyAllBlocks();
  std::vector<Key> probes;
  for (size_t at = 0; at + 16 <= size && probes.size() < 64; at += 5) probes.emplace_back(data + at, 16);
  for (const Key& probe : probes) {
    FileSpan span;
    Key found;
    index->Find(span, probe, &found);
  }
  std::vector<FileSpan> spans(probes.size());
  index->FindMany(spans.data(), probes.data(), probes.size());
  std::vector<FileSpan> entrySpans(index->GetEntriesPerBlock());
  std::vector<Key> entryKeys(index->GetEntriesPerBlock());
  for (uint32_t b = 0; b < index->GetBlockCount() && b < 64; ++b)
    index->ReadBlockEntries(b, entrySpans.data(), entryKeys.data());
  return 0;
}
