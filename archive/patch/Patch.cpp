/*
 * Parses binary patches and applies them to a source held in memory. ParsePatch looks for a
 * chunked patch first and falls back to the legacy fixed header, giving a V2Patch or a LegacyPatch
 * that owns the PatchBuffer. Both read their bytes through EnsureLoaded, which fills the buffer
 * from the front as far as needed, and both hand delta data to ApplyBsdiff40, expanding it with
 * ExpandRle first for the BSD0 kind. The accessors of the two classes read header fields without
 * further checks and rely on what ParsePatch has loaded and validated.
 */
#include "archive/patch/Patch.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "archive/frame/ArchiveErrors.h"
#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/string/LittleEndian.h"

Corvanta::Patch::PatchApply PatchApplyFunction = &Corvanta::Patch::ApplyPatchBuffer;

namespace Corvanta::Patch {

namespace {

// The bytes ParsePatch needs present in each header before it reads fields there: the sizes at 8
// and 12 of PTCH, the digest at 8 of MD5_, the type at 8 of XFRM.
constexpr uint32_t kPtchChunkBytes = 16;
constexpr uint32_t kMd5ChunkBytes = 40;
constexpr uint32_t kXfrmHeadBytes = 12;
constexpr uint32_t kLegacyHeaderBytes = 24;
constexpr uint32_t kBsdiffHeaderBytes = 32;
// One token byte expands to at most 128 bytes.
constexpr uint64_t kLongestRun = 128;

using LittleEndian::Load32;

// Maps the flag byte of a legacy header to the code a chunked patch would carry; 0 marks an
// unknown flag, which ParsePatch refuses.
uint32_t LegacyType(uint8_t flag) {
  switch (flag) {
    case 1:
      return FourCC("COPY");
    case 2:
      return FourCC("BSDP");
    case 4:
      return FourCC("BSD0");
    case 16:
      return FourCC("CPOG");
    case 32:
      return FourCC("COUP");
    default:
      return 0;
  }
}

// A patch made of PTCH, MD5_ and XFRM chunks, known by their offsets in the buffer. Fields are
// read from the buffer on each call, so the three heads must be loaded before construction.
class V2Patch : public Patch {
 public:
  V2Patch(PatchBuffer* buffer, uint32_t ptch, uint32_t md5, uint32_t xfrm)
      : buffer_(buffer), ptch_(ptch), md5_(md5), xfrm_(xfrm) {}
  ~V2Patch() override { delete buffer_; }
  uint32_t GetSourceSize() const override { return Load32(buffer_->data + ptch_ + 8); }
  uint32_t GetTargetSize() const override { return Load32(buffer_->data + ptch_ + 12); }
  uint32_t GetTransformType() const override { return Load32(buffer_->data + xfrm_ + 8); }
  const char* GetKindName() const override { return "v2patch"; }
  const uint8_t* GetTransformData(uint32_t* length) override {
    *length = ChunkSize() - kXfrmHeadBytes;
    return buffer_->EnsureLoaded(xfrm_ + kXfrmHeadBytes, *length);
  }
  uint32_t GetTransformOffset() const override { return xfrm_ + kXfrmHeadBytes; }
  // Checks neither the size nor the digest of the source; comparing the digest is left to Verify.
  // The transform is given the whole chunk, head included.
  bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetCapacity) override {
    const uint8_t* chunk = buffer_->EnsureLoaded(xfrm_, ChunkSize());
    return chunk != nullptr && ApplyTransform(chunk, ChunkSize(), target, targetCapacity, source, sourceLength);
  }
  bool Verify(const uint8_t* data, uint32_t length, std::string* reason) override {
    const Hash::MD5Digest actual = Hash::MD5(data, length);
    const uint8_t* expected = buffer_->data + md5_ + 8;
    if (std::memcmp(actual.data(), expected, 16) == 0) return true;
    if (reason) {
      // 32 hex digits and the terminator make 33; the finished text has 103 characters and fits.
      char expectedHex[33], actualHex[33], text[128];
      Hash::DigestToHex(expected, expectedHex, sizeof expectedHex);
      Hash::DigestToHex(actual.data(), actualHex, sizeof actualHex);
      std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedHex, actualHex);
      *reason = text;
    }
    return false;
  }

 private:
  // Counts the 12 head bytes too. ParsePatch admits only sizes from 12 up to the end of the
  // buffer, so subtracting the head cannot wrap.
  uint32_t ChunkSize() const { return Load32(buffer_->data + xfrm_ + 4); }

  PatchBuffer* buffer_;
  uint32_t ptch_, md5_, xfrm_;
};

// A patch with a 24-byte header followed directly by its data. The header fields are copied at
// construction, and the CRC is that of the source, not of the result.
class LegacyPatch : public Patch {
 public:
  LegacyPatch(PatchBuffer* buffer, uint32_t type) : buffer_(buffer), type_(type) {
    crc_ = Load32(buffer->data + 4);
    sourceSize_ = Load32(buffer->data + 8);
    targetSize_ = Load32(buffer->data + 12);
  }
  ~LegacyPatch() override { delete buffer_; }
  uint32_t GetSourceSize() const override { return sourceSize_; }
  uint32_t GetTargetSize() const override { return targetSize_; }
  uint32_t GetTransformType() const override { return type_; }
  const char* GetKindName() const override { return "legacy"; }
  const uint8_t* GetTransformData(uint32_t* length) override {
    *length = buffer_->size - kLegacyHeaderBytes;
    const uint8_t* all = buffer_->EnsureLoaded(0, buffer_->size);
    return all != nullptr ? all + kLegacyHeaderBytes : nullptr;
  }
  uint32_t GetTransformOffset() const override { return kLegacyHeaderBytes; }
  bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t targetCapacity) override {
    // The source must match in size and CRC before anything is written. The capacity may exceed
    // the target size here, but the delta kinds then still need it to equal the size in their own
    // header.
    if (targetCapacity < targetSize_ || sourceLength != sourceSize_) return false;
    if (Crc(source, sourceLength) != crc_) return false;
    const uint8_t* all = buffer_->EnsureLoaded(0, buffer_->size);
    if (all == nullptr) return false;
    // ApplyLegacyTransform picks between the two kinds again from the flag byte, so it needs the
    // patch from its header on.
    if (type_ == FourCC("BSD0") || type_ == FourCC("BSDP"))
      return ApplyLegacyTransform(all, buffer_->size, target, targetCapacity, source, sourceLength);
    // Here the copied bytes are the patch's own data, whereas COPY in a chunked patch copies the
    // source.
    if (type_ == FourCC("COPY") || type_ == FourCC("CPOG")) {
      const uint32_t length = buffer_->size - kLegacyHeaderBytes;
      if (length > targetCapacity) return false;
      std::memmove(target, all + kLegacyHeaderBytes, length);
      return true;
    }
    return false;
  }
  bool Verify(const uint8_t* data, uint32_t length, std::string* reason) override {
    const uint32_t actual = Crc(data, length);
    if (actual == crc_) return true;
    if (reason) {
      char text[80];
      std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual);
      *reason = text;
    }
    return false;
  }

 private:
  static uint32_t Crc(const uint8_t* data, uint32_t length) { return static_cast<uint32_t>(crc32(0, data, length)); }

  PatchBuffer* buffer_;
  uint32_t type_;
  uint32_t crc_ = 0, sourceSize_ = 0, targetSize_ = 0;
};

}  // namespace

bool FindChunk(PatchBuffer* buffer, uint32_t wanted, uint32_t start, uint32_t* found) {
  uint64_t offset = start;
  for (;;) {
    // The offset is 64 bits wide, so adding a huge chunk size cannot wrap round to an earlier
    // chunk.
    if (offset + 8 > buffer->size) return false;
    const uint8_t* head = buffer->EnsureLoaded(static_cast<uint32_t>(offset), 8);
    if (head == nullptr) return false;
    const uint32_t magic = Load32(head);
    if (magic == wanted) {
      *found = static_cast<uint32_t>(offset);
      return true;
    }
    // PTCH is stepped over by its fixed 16 bytes, whatever its size field holds. With PTCH at 0
    // and an MD5_ of size 40 at 16, the next head is read at 56.
    const uint32_t size = magic == FourCC("PTCH") ? kPtchChunkBytes : Load32(head + 4);
    // A size of 0 would keep the walk at the same head forever.
    if (size == 0) return false;
    offset += size;
  }
}

// The sum is taken in 64 bits: offset 0xFFFFFFFF with count 2 is refused rather than wrapping to
// 1.
bool MemoryRange::Read(uint32_t offset, void* destination, uint32_t count) const {
  if (static_cast<uint64_t>(offset) + count > size) return false;
  if (count > 0) std::memmove(destination, data + offset, count);
  return true;
}

// One stateless instance serves all memory buffers; it is static and must not be deleted.
NullStream* NullStream::Shared() {
  static NullStream shared;
  return &shared;
}

// The bytes are borrowed and must outlive the buffer. With everything marked as loaded,
// EnsureLoaded never writes through the pointer whose const is cast away.
PatchBuffer* PatchBuffer::OverMemory(const uint8_t* bytes, uint32_t length) {
  auto* buffer = new PatchBuffer;
  buffer->data = const_cast<uint8_t*>(bytes);
  buffer->size = buffer->loaded = length;
  buffer->stream = NullStream::Shared();
  return buffer;
}

// Allocates the full size at once but reads nothing yet. The buffer owns this memory but not the
// stream, which must stay alive while bytes are still to be loaded.
PatchBuffer* PatchBuffer::OverStream(IStream* stream) {
  auto* buffer = new PatchBuffer;
  buffer->stream = stream;
  buffer->size = stream->GetSize();
  buffer->data = new (std::nothrow) uint8_t[buffer->size == 0 ? 1 : buffer->size];
  buffer->ownsData = true;
  // With size 0 every later request for a byte is refused, so a failed allocation ends as a failed
  // parse.
  if (buffer->data == nullptr) buffer->size = 0;
  return buffer;
}

PatchBuffer::~PatchBuffer() {
  if (ownsData) delete[] data;
}

// Loads the gap from the present prefix to the requested end, never a separate piece: with 16
// bytes loaded, a request for 8 at 56 reads bytes 16 to 63. The data never moves, so pointers
// returned earlier stay valid.
const uint8_t* PatchBuffer::EnsureLoaded(uint32_t offset, uint32_t count) {
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > size) return nullptr;
  if (end > loaded) {
    stream->Read(loaded, data + loaded, static_cast<uint32_t>(end - loaded));
    loaded = static_cast<uint32_t>(end);
  }
  return data + offset;
}

bool PatchBuffer::ReadAt(uint32_t offset, void* destination, uint32_t count) {
  const uint8_t* at = EnsureLoaded(offset, count);
  if (at == nullptr) return false;
  std::memmove(destination, at, count);
  return true;
}

Patch* ParsePatch(PatchBuffer* buffer, std::string* reason) {
  std::string why;
  uint32_t ptch = 0, md5 = 0, xfrm = 0;
  Patch* patch = nullptr;
  if (FindChunk(buffer, FourCC("PTCH"), 0, &ptch) && buffer->EnsureLoaded(ptch, kPtchChunkBytes) != nullptr) {
    // Each search starts at the chunk found before, so the order must be PTCH, MD5_, XFRM. Once
    // PTCH is found, a missing chunk is an error and the legacy header is not tried.
    if (!FindChunk(buffer, FourCC("MD5_"), ptch, &md5) || buffer->EnsureLoaded(md5, kMd5ChunkBytes) == nullptr) {
      why = "New style patch - couldn't find MD5 chunk";
    } else if (!FindChunk(buffer, FourCC("XFRM"), md5, &xfrm) ||
               buffer->EnsureLoaded(xfrm, kXfrmHeadBytes) == nullptr) {
      why = "New style patch - couldn't find transform chunk";
    } else {
      const uint32_t size = Load32(buffer->data + xfrm + 4);
      // The head is known to lie inside the buffer, so the subtraction cannot wrap.
      if (size < kXfrmHeadBytes || size > buffer->size - xfrm)
        why = "New style patch - couldn't find transform chunk";
      else
        patch = new V2Patch(buffer, ptch, md5, xfrm);
    }
  } else if (buffer->size < kLegacyHeaderBytes || buffer->EnsureLoaded(0, kLegacyHeaderBytes) == nullptr) {
    why = "Failed to read old-style header - too short?";
  } else {
    const uint8_t* header = buffer->data;
    // The first two bytes, low byte first, must give the header's own size of 24.
    if ((header[0] | header[1] << 8) != kLegacyHeaderBytes)
      why = "Old style patch - header size mismatch";
    else if (header[2] != 4)
      why = "Old style patch - version mismatch";
    else if (LegacyType(header[3]) == 0)
      why = "Old style patch - Invalid flag for transform type";
    else
      patch = new LegacyPatch(buffer, LegacyType(header[3]));
  }
  // The reason is written only on failure; on success the patch has taken over the buffer and
  // deletes it.
  if (patch == nullptr) {
    delete buffer;
    if (reason) *reason = why;
  }
  return patch;
}

Patch* OpenPatchFromMemory(const uint8_t* bytes, uint32_t length) {
  return ParsePatch(PatchBuffer::OverMemory(bytes, length), nullptr);
}

bool ApplyPatchBuffer(const uint8_t* patch, uint32_t patchLength, uint8_t* target, uint32_t targetCapacity,
                      const uint8_t* source, uint32_t sourceLength) {
  std::unique_ptr<Patch> opened(OpenPatchFromMemory(patch, patchLength));
  // Apply takes the source before the target, the free functions the target first; all are byte
  // pointers, so mind the order when changing a call.
  return opened != nullptr && opened->Apply(source, sourceLength, target, targetCapacity);
}

// The top bit is the sign, the rest the magnitude: 0x80000005 gives -5, and 0x80000000 gives 0.
// The magnitude is at most 0x7FFFFFFF, so negating it cannot overflow.
int32_t DecodeSignMagnitude32(uint32_t value) {
  const int32_t magnitude = static_cast<int32_t>(value & 0x7FFFFFFF);
  return (value & 0x80000000u) ? -magnitude : magnitude;
}

bool CopyTransform(const uint8_t* source, uint32_t length, uint8_t* target, uint32_t targetLength) {
  if (length != targetLength) return false;
  std::memmove(target, source, length);
  return true;
}

// Rebuilds the target from three uncompressed blocks after a 32-byte header: control triples,
// bytes to add to the source, and extra bytes to copy. The target size must equal the size in the
// header. Source and target must not overlap, since source bytes are still read after target bytes
// are written. On failure the target may be partly written.
bool ApplyBsdiff40(const uint8_t* patch, uint32_t patchLength, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceLength) {
  if (patchLength < kBsdiffHeaderBytes || std::memcmp(patch, "BSDIFF40", 8) != 0) return false;
  const int64_t controlLength = DecodeSignMagnitude32(Load32(patch + 8));
  const int64_t diffLength = DecodeSignMagnitude32(Load32(patch + 16));
  const int64_t size = DecodeSignMagnitude32(Load32(patch + 24));
  // The lengths are summed in 64 bits and the extra block gets the rest: of 100 bytes, control 24
  // and diff 30 leave 100 - 32 - 24 - 30 = 14.
  if (controlLength < 0 || diffLength < 0 || kBsdiffHeaderBytes + controlLength + diffLength > patchLength ||
      size != static_cast<int64_t>(targetSize))
    return false;
  const uint8_t* control = patch + kBsdiffHeaderBytes;
  const uint8_t* diff = control + controlLength;
  const uint8_t* extra = diff + diffLength;
  const int64_t extraLength = patchLength - kBsdiffHeaderBytes - controlLength - diffLength;
  // An empty target is accepted only from a bare header with no blocks.
  if (targetSize == 0) return controlLength == 0 && diffLength == 0 && patchLength == kBsdiffHeaderBytes;
  int64_t controlLeft = controlLength, diffLeft = diffLength, extraLeft = extraLength;
  int64_t n = 0, o = 0;
  while (n < size) {
    if (controlLeft < 12) return false;
    // x bytes are added to the source, y bytes are copied, then z moves the source position. From
    // n = 0 and o = 0, the triple 3, 2, -1 writes five bytes and leaves n = 5 and o = 2.
    const int64_t x = DecodeSignMagnitude32(Load32(control));
    const int64_t y = DecodeSignMagnitude32(Load32(control + 4));
    const int64_t z = DecodeSignMagnitude32(Load32(control + 8));
    control += 12;
    controlLeft -= 12;
    if (x < 0 || y < 0) return false;
    if (n + x > size || x > diffLeft) return false;
    std::memcpy(target + n, diff, static_cast<size_t>(x));
    // The source position may be negative or past the end after a move; the diff byte then stands
    // as it is. Sums wrap to a byte: 0xFF + 0x02 gives 0x01.
    for (int64_t i = 0; i < x; ++i)
      if (o + i >= 0 && o + i < sourceLength) target[n + i] = static_cast<uint8_t>(target[n + i] + source[o + i]);
    diff += x;
    diffLeft -= x;
    n += x;
    o += x;
    if (n + y > size || y > extraLeft) return false;
    std::memcpy(target + n, extra, static_cast<size_t>(y));
    extra += y;
    extraLeft -= y;
    n += y;
    o += z;
  }
  // A full target is not enough: bytes left over in a block refuse the patch.
  return controlLeft == 0 && diffLeft == 0 && extraLeft == 0;
}

// Expands runs after a 4-byte length word. A token with the top bit set copies the next (low bits
// + 1) bytes, one without it stands for that many zeros. The word 5 followed by 0x81, a, b, 0x02
// gives a, b and three zeros. The caller frees the result with delete[]; the length is changed
// only on success.
uint8_t* ExpandRle(const uint8_t* stream, uint32_t* length, uint32_t adjustment) {
  if (*length < 4) return nullptr;
  const uint32_t word = Load32(stream);
  // The length word is outside input: an expansion the stream cannot
  // fill (or a word below the adjustment) is refused before allocating.
  if (word < adjustment) return nullptr;
  const uint64_t expanded = word - adjustment;
  // With only the length word present the limit is 0, so just an empty expansion passes.
  if (expanded > kLongestRun * (*length - 4)) return nullptr;
  auto* out = new (std::nothrow) uint8_t[expanded == 0 ? 1 : expanded];
  if (out == nullptr) return nullptr;
  // Zero runs then only advance the position, and a stream that ends early leaves zeros at the
  // end.
  std::memset(out, 0, expanded);
  uint64_t written = 0;
  // Tokens are read to the end of the stream even once the expansion is
  // full, so a literal cut short by the stream's end still refuses it.
  for (uint32_t at = 4; at < *length;) {
    const uint8_t token = stream[at++];
    const uint64_t run = (token & 0x7F) + 1u;
    const uint64_t room = expanded - written;
    const uint64_t take = run < room ? run : room;
    if (token & 0x80) {
      // Checks the whole run, not the part that still fits, because the position moves past all of
      // it.
      if (run > *length - at) {
        delete[] out;
        return nullptr;
      }
      std::memcpy(out + written, stream + at, take);
      at += static_cast<uint32_t>(run);
    }
    written += take;
  }
  *length = static_cast<uint32_t>(expanded);
  return out;
}

bool ApplyBsd0(const uint8_t* stream, uint32_t length, uint8_t* target, uint32_t targetSize, const uint8_t* source,
               uint32_t sourceLength) {
  uint32_t expandedLength = length;
  std::unique_ptr<uint8_t[]> expanded(ExpandRle(stream, &expandedLength, 0));
  return expanded != nullptr && ApplyBsdiff40(expanded.get(), expandedLength, target, targetSize, source, sourceLength);
}

// The chunk must have at least its 12 head bytes, which ParsePatch ensures for V2Patch. The
// capacity is passed on as the exact target size.
bool ApplyTransform(const uint8_t* chunk, uint32_t chunkSize, uint8_t* target, uint32_t targetCapacity,
                    const uint8_t* source, uint32_t sourceLength) {
  const uint32_t type = Load32(chunk + 8);
  const uint8_t* data = chunk + kXfrmHeadBytes;
  const uint32_t length = chunkSize - kXfrmHeadBytes;
  if (type == FourCC("BSD0")) return ApplyBsd0(data, length, target, targetCapacity, source, sourceLength);
  if (type == FourCC("BSDP")) return ApplyBsdiff40(data, length, target, targetCapacity, source, sourceLength);
  // COPY means an unchanged file: the source is the result, and the chunk's own data is not used.
  // Differing sizes fall through to the error below.
  if (type == FourCC("COPY") && targetCapacity == sourceLength) {
    std::memmove(target, source, sourceLength);
    return true;
  }
  // Refused without an error text, unlike other types that cannot be applied.
  if (type == FourCC("COUP")) return false;
  Corvanta::Ulvik::PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - apply patch error %u %u %u %u", "ApplyTransform", type,
                                 length, targetCapacity, sourceLength);
  return false;
}

bool ApplyLegacyTransform(const uint8_t* patch, uint32_t length, uint8_t* target, uint32_t targetCapacity,
                          const uint8_t* source, uint32_t sourceLength) {
  if (length < kBsdiffHeaderBytes) return false;
  const uint8_t* data = patch + kLegacyHeaderBytes;
  const uint32_t dataLength = length - kLegacyHeaderBytes;
  if (patch[3] == 2) return ApplyBsdiff40(data, dataLength, target, targetCapacity, source, sourceLength);
  if (patch[3] != 4) return false;
  uint32_t expandedLength = dataLength;
  // The length word of a legacy patch counts the 24 header bytes as well: a word of 124 stands for
  // 100 expanded bytes.
  std::unique_ptr<uint8_t[]> expanded(ExpandRle(data, &expandedLength, kLegacyHeaderBytes));
  return expanded != nullptr &&
         ApplyBsdiff40(expanded.get(), expandedLength, target, targetCapacity, source, sourceLength);
}

}  // namespace Corvanta::Patch
