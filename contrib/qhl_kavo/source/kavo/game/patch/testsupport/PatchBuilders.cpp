/*
 * Builds manifests and binary patches byte by byte as input for tests. BuildManifest encodes the
 * blocks first, because the table in front of them holds their MD5s and offsets, and then hashes
 * header and table into the manifest's key. DiffFiles splits two files into add and copy runs and
 * hands them to BuildPatch, which compresses the three streams and puts the header before them.
 * Several inputs can be set to contradict the data, so malformed files can be built too.
 */
#include "kavo/game/patch/testsupport/PatchBuilders.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "base/string/BigEndian.h"
#include "kavo/MD5Util.h"

namespace kavo::testing {
namespace {

void PutKey(Bytes& out, const Key& key, size_t width) {
  Bytes k = KeyBytes(key);
  // Pads a short key with zero bytes and cuts a long one, so the field always has the layout's
  // width.
  k.resize(width, '\0');
  out += k;
}

}  // namespace

Bytes Md5Bytes(const Bytes& data) {
  uint8_t d[16];
  ComputeMD5(d, data.data(), data.size());
  return Bytes(reinterpret_cast<char*>(d), 16);
}

Key MakeKey(uint8_t first, size_t n, uint8_t fill) {
  uint8_t b[16];
  // The array has 16 bytes, so n must not exceed 16.
  std::memset(b, fill, sizeof b);
  b[0] = first;
  return Key(b, n);
}

Bytes KeyBytes(const Key& key) { return Bytes(reinterpret_cast<const char*>(key.bytes), key.size); }

Bytes EncodeRecord(const ManifestLayout& l, const ManifestRecord& r) {
  Bytes out;
  // The record opens with its entry count in one byte, which is why a zero byte can end a block's
  // records.
  out += static_cast<char>(r.entries.size());
  PutKey(out, r.target, l.cKeySize);
  Corvanta::BigEndian::Append(out, r.targetSize, 5);
  for (const ManifestEntry& e : r.entries) {
    PutKey(out, e.base, l.cKeySize);
    Corvanta::BigEndian::Append(out, e.baseSize, 5);
    PutKey(out, e.patch, l.patchKeySize);
    Corvanta::BigEndian::Append(out, e.patchSize, 4);
    out += static_cast<char>(e.localBaseOnly);
  }
  return out;
}

BuiltManifest BuildManifest(const ManifestLayout& l) {
  std::vector<Bytes> blocks;
  for (const ManifestBlock& b : l.blocks) {
    Bytes data = b.raw;
    // Raw bytes replace the records entirely, and no terminator is added to them.
    if (data.empty()) {
      for (const ManifestRecord& r : b.records) data += EncodeRecord(l, r);
      if (b.terminate) data += '\0';
    }
    blocks.push_back(data);
  }
  Bytes header = "PA";
  header += static_cast<char>(l.version);
  header += static_cast<char>(l.cKeySize);
  header += static_cast<char>(l.oKeySize);
  header += static_cast<char>(l.patchKeySize);
  header += static_cast<char>(l.blockBits);
  Corvanta::BigEndian::Append(header, l.blockCount ? l.blockCount : l.blocks.size(), 2);
  header += static_cast<char>(l.flags | (l.extended ? 2 : 0));
  if (l.extended) {
    PutKey(header, l.encodingCKey, l.cKeySize);
    PutKey(header, l.encodingEKey, l.oKeySize);
    Corvanta::BigEndian::Append(header, l.encodingCSize, 4);
    Corvanta::BigEndian::Append(header, l.encodingESize, 4);
    header += static_cast<char>(l.encodingSpec.size());
    header += l.encodingSpec;
  }
  BuiltManifest m;
  // Each table row is a key, a 16-byte MD5 and a 4-byte offset: 36 bytes for 16-byte keys. The
  // length is worked out before the rows exist because the offsets in them count from the start of
  // the file.
  const size_t tableLength = l.blocks.size() * (l.cKeySize + 20u);
  m.headerLength = static_cast<uint32_t>(header.size() + tableLength);
  uint32_t offset = m.headerLength;
  for (size_t i = 0; i < l.blocks.size(); ++i) {
    const ManifestBlock& b = l.blocks[i];
    Key last = b.lastKey;
    if (last.IsEmpty() && !b.records.empty()) last = b.records.back().target;
    PutKey(header, last, l.cKeySize);
    Bytes md5 = Md5Bytes(blocks[i]);
    // Flipping one bit of the stored hash makes it disagree with the block, whose bytes stay
    // intact.
    if (b.corruptHash) md5[0] = static_cast<char>(md5[0] ^ 1);
    header += md5;
    Corvanta::BigEndian::Append(header, offset, 4);
    m.blockOffsets.push_back(offset);
    // Blocks start at fixed steps after the table, 4096 bytes apart for blockBits 12, however
    // short their content is.
    offset += 1u << l.blockBits;
  }
  m.key = Key(Md5Bytes(header).data(), 16);
  m.file = header;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Fills the gap up to the block's start with zero bytes. A block must fit its step, since this
    // resize would cut a longer one. The last block gets no padding.
    m.file.resize(m.blockOffsets[i], '\0');
    m.file += blocks[i];
  }
  return m;
}

Bytes SignMagnitude(int64_t v) {
  // Negating in unsigned arithmetic keeps the smallest int64_t well defined.
  uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  Bytes out(8, '\0');
  // Low byte first, with the sign in the top bit of the last byte: 300 becomes 2C 01 and six zero
  // bytes, and -5 becomes 05, six zero bytes and 80.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((magnitude >> (8 * i)) & 0xFF);
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

Bytes Deflate(const Bytes& data) {
  // compressBound gives the worst case. compress2 then puts the real length in the same variable,
  // and the buffer is cut to it.
  uLongf length = compressBound(data.size());
  Bytes out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                6) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(length);
  return out;
}

Bytes BuildPatchWithHeader(const PatchParts& p, int64_t controlLength, int64_t diffLength, int64_t newSize) {
  Bytes control;
  for (const Triplet& t : p.triplets) control += SignMagnitude(t.add) + SignMagnitude(t.copy) + SignMagnitude(t.seek);
  Bytes c = Deflate(control), d = Deflate(p.diff), e = Deflate(p.extra);
  return "ZBSDIFF1" + SignMagnitude(controlLength) + SignMagnitude(diffLength) + SignMagnitude(newSize) + c + d + e;
}

Bytes BuildPatch(const PatchParts& p) {
  Bytes control;
  for (const Triplet& t : p.triplets) control += SignMagnitude(t.add) + SignMagnitude(t.copy) + SignMagnitude(t.seek);
  Bytes c = Deflate(control), d = Deflate(p.diff), e = Deflate(p.extra);
  // The header stores the compressed lengths of control and diff only; the extra stream is
  // whatever follows them.
  return "ZBSDIFF1" + SignMagnitude(static_cast<int64_t>(c.size())) + SignMagnitude(static_cast<int64_t>(d.size())) +
         SignMagnitude(p.newSize) + c + d + e;
}

Bytes DiffFiles(const Bytes& base, const Bytes& target) {
  // Adds span the overlap of the two files; a mismatching run of 32 bytes or
  // more becomes a literal copy so that both triplet halves are exercised.
  constexpr size_t kLiteralRun = 32;
  PatchParts p;
  p.newSize = static_cast<int64_t>(target.size());
  const size_t overlap = std::min(base.size(), target.size());
  size_t pos = 0;
  while (pos < target.size()) {
    size_t addStart = pos;
    size_t addEnd = pos;
    // Grow the add until a long mismatching run starts.
    while (addEnd < overlap) {
      size_t run = 0;
      while (addEnd + run < overlap && run < kLiteralRun && base[addEnd + run] != target[addEnd + run]) ++run;
      // Shorter mismatching runs stay in the add, where they cost only nonzero differences.
      if (run == kLiteralRun) break;
      addEnd += run == 0 ? 1 : run;
    }
    size_t copyEnd = addEnd;
    if (addEnd < overlap) {
      while (copyEnd < overlap && base[copyEnd] != target[copyEnd]) ++copyEnd;
    } else {
      // Past the overlap there is no base byte to add to, so the rest of the target is literal.
      // This also makes the loop advance when the add is empty.
      copyEnd = target.size();
    }
    // The difference wraps at 256: base FF and target 01 give 02. For two 200-byte files that
    // differ only at 50 to 89, the triplets are {50, 40, 40} and {110, 0, 0}, with 160 diff bytes
    // and 40 extra bytes.
    for (size_t i = addStart; i < addEnd; ++i) p.diff += static_cast<char>(target[i] - base[i]);
    p.extra += target.substr(addEnd, copyEnd - addEnd);
    // Seek over the bytes the copy replaced so that the next add lines up.
    p.triplets.push_back({static_cast<int64_t>(addEnd - addStart), static_cast<int64_t>(copyEnd - addEnd),
                          static_cast<int64_t>(copyEnd - addEnd)});
    pos = copyEnd;
  }
  return BuildPatch(p);
}

}  // namespace kavo::testing
