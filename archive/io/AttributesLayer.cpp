// The attributes layer: the digest of a file is built from the bytes that
// pass through its stream, in file order, and checked (a file with an
// expected digest) or recorded in the file's entry (a file being written).
#include "archive/io/AttributesLayer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/api/FileServices.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/DeltaLayer.h"
#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "archive/io/StreamServices.h"
#include "archive/listfile/ExpectedDigests.h"
#include "archive/tables/Tables.h"
#include "base/hash/Checksum.h"
#include "base/hash/Hex.h"

namespace System_Ulvik {
namespace {

constexpr uint32_t kOpenWrite = 0x4;
constexpr uint32_t kCatchUpPiece = 1024;
constexpr size_t kReportSize = 4095;

// The CRC is carried on from its last value and the MD5 from its context, so the pieces must come
// in file order without gaps or repeats.
void Update(AttributeState* a, const uint8_t* bytes, uint64_t count) {
  if (a->withCRC) a->crc = Corvanta::Hash::Crc32(bytes, count, a->crc);
  if (a->withMD5) Corvanta::Hash::MD5Update(&a->md5, bytes, count);
}

// Where the stream came from: its owner archive, its archive, or a disk file.
void AppendStreamOrigin(const FileStream* stream, std::string* text) {
  const Archive* archive = stream->archive;
  if (archive == nullptr) {
    *text += "<<Direct File>>";
  } else if (stream->ownerHandle != 0) {
    char name[1024] = {};
    SFileGetArchiveName(stream->ownerHandle, name, sizeof name);
    *text += name;
  } else {
    *text += archive->name;
  }
  *text += "\n";
}

// The digests go into the stream's own entry first and then, for a file with a block index, into
// the archive's tables under its lock. A plain disk file gets them in its entry alone.
bool FinishRecording(FileStream* stream) {
  AttributeState* a = stream->attributes;
  Archive* archive = stream->archive;
  if (a->withMD5) Corvanta::Hash::MD5Final(&a->md5, stream->entry.md5);
  if (a->withCRC) stream->entry.crc32 = a->crc;
  if (archive != nullptr && stream->blockIndex >= 0) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
    const auto index = static_cast<uint32_t>(stream->blockIndex);
    if (a->withMD5) SetBlockMD5(archive, index, stream->entry.md5);
    if (a->withCRC) SetBlockCRC(archive, index, stream->entry.crc32);
  }
  return true;
}

// Settles the check once the last byte is hashed. A match clears the file's mark, so later opens
// no longer check it. A mismatch is either prepared for another try or reported and made lasting.
bool VerifyAttributesMD5(FileStream* stream, bool wholeInOneTransfer) {
  AttributeState* a = stream->attributes;
  uint8_t digest[16];
  Corvanta::Hash::MD5Final(&a->md5, digest);
  Archive* archive = stream->archive;
  auto clearMark = [&] {
    if (archive != nullptr && stream->blockIndex >= 0) {
      std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
      SetExpectedDigestMark(archive, static_cast<uint32_t>(stream->blockIndex), false);
    }
  };
  if (std::memcmp(digest, a->expected, 16) == 0) {
    clearMark();
    return true;
  }
  // Only a file that came whole in one transfer can start over this way, since the next read from
  // 0 brings all its bytes again. The mark stays and nothing is reported yet.
  if (!stream->repaired && wholeInOneTransfer) {
    // A read repair on demand may retry starts from the beginning.
    Corvanta::Hash::MD5Init(&a->md5);
    a->crc = 0;
    a->hashed = 0;
    return false;
  }
  char hex[33];
  Corvanta::Hash::DigestToHex(digest, hex, sizeof hex);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string report = hex;
  // For a file of 5000 bytes with streaming off, the first line is the 32 digits followed by 5000
  // and 0.
  report += " " + std::to_string(a->end) + " " + std::to_string(SFileIsStreamingEnabled() ? 1 : 0) + "\n";
  // Walks down the delta chain from the file itself, one line of origin per level, until a file
  // that is no delta or a level whose source is not open.
  const FileStream* level = stream;
  for (;;) {
    AppendStreamOrigin(level, &report);
    if (level->delta == nullptr) break;
    if (level->delta->sourceCell == nullptr || level->delta->sourceCell->stream == nullptr) {
      report += "<<Broken Delta File Found>>\n";
      break;
    }
    level = level->delta->sourceCell->stream;
  }
  // A long chain is cut off at the end, so the digest and the upper levels remain.
  if (report.size() > kReportSize) report.resize(kReportSize);
  if (BrokenDeltaCallback callback = SFileGetBrokenDeltaCallback())
    callback(stream->name ? stream->name : "", report.c_str());
  // With the mark gone, later streams of this file are not checked and do not report it again;
  // this one keeps failing through its own flag.
  clearMark();
  a->mismatched = true;
  return false;
}

bool Finish(FileStream* stream, bool wholeInOneTransfer) {
  return stream->attributes->checking ? VerifyAttributesMD5(stream, wholeInOneTransfer) : FinishRecording(stream);
}

// Adds the part of a transfer that extends the hashed prefix.
bool Feed(FileStream* stream, uint64_t offset, uint64_t count, const uint8_t* bytes) {
  AttributeState* a = stream->attributes;
  // The MD5 context is final: hashing on would report a digest of nothing.
  if (a->mismatched) return offset + count < a->end;
  // With 100 bytes hashed, a transfer of 50 from 150 leaves a gap and one of 80 from 20 brings
  // nothing new, so both are passed over. One of 80 from 60 adds its last 40 bytes, taken from 40
  // into the buffer.
  if (offset > a->hashed || offset + count <= a->hashed) return true;
  uint64_t part = offset + count - a->hashed;
  // Bytes beyond the file's end are not hashed. The comparison keeps the difference from wrapping
  // when the size was set below what is already hashed.
  if (a->hashed + part > a->end) part = a->end > a->hashed ? a->end - a->hashed : 0;
  if (part == 0) return true;
  const bool whole = a->hashed == 0 && part == a->end;
  Update(a, bytes + (a->hashed - offset), part);
  // A failed check leaves the prefix as it was (or restarted, for a retry).
  if (a->hashed + part == a->end && !Finish(stream, whole)) return false;
  a->hashed += part;
  return true;
}

// Reads the bytes a forward jump skipped from the layers below and feeds them, so that the digest
// can go on without a gap.
bool CatchUp(const IOLayer* layer, FileStream* stream, uint64_t offset) {
  AttributeState* a = stream->attributes;
  if (offset <= a->hashed || a->mismatched) return true;
  // For a file of 50000 bytes a gap of 3000 is read and one of 6000 is not; a gap of up to 1024 is
  // read whatever the size.
  const uint64_t gap = offset - a->hashed;
  // A far jump is not worth reading twice: the digest stays unfinished.
  if (gap > kCatchUpPiece && gap > a->end / 10) return true;
  uint8_t piece[kCatchUpPiece];
  while (a->hashed < offset) {
    IORequest request;
    request.code = IO_READ;
    request.stream = stream;
    request.buffer = piece;
    request.offset = a->hashed;
    request.count = static_cast<uint32_t>(std::min<uint64_t>(kCatchUpPiece, offset - a->hashed));
    // Kept apart because a layer below may shift the request's offset on its way down.
    const uint64_t at = a->hashed;
    // An empty read counts as a failure; without that the loop would never end.
    if (!PassDown(layer, &request) || request.count == 0) return false;
    if (!Feed(stream, at, request.count, piece)) return false;
  }
  return true;
}

bool AttributesOpen(const IOLayer* layer, IORequest* request) {
  // The layers below go first: they fill in the entry whose size, digest and block index are used
  // here.
  if (!PassDown(layer, request)) return false;
  FileStream* s = request->stream;
  Archive* archive = s->archive;
  auto* a = new AttributeState;
  a->end = s->entry.fileSize;
  const bool marked =
      archive != nullptr && s->blockIndex >= 0 && GetExpectedDigestMark(archive, static_cast<uint32_t>(s->blockIndex));
  if (marked && SFileGetSettings()->expectedDigestCheck != 0 && !(request->openFlags & kOpenWrite)) {
    a->checking = true;
    a->withMD5 = true;
    // The entry's digest is the default; the archive's list, when there is one, is asked
    // afterwards and can replace it.
    std::memcpy(a->expected, s->entry.md5, 16);
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
    if (archive->expectedDigests != nullptr && s->name != nullptr)
      GetExpectedDigest(archive->expectedDigests, s->name, a->expected);
    Corvanta::Hash::MD5Init(&a->md5);
    if (std::vector<SavedAttributeState>* saved = archive->savedAttributes) {
      // Searched from the back to find the newest state of this block. It is removed once taken,
      // so a single stream carries it on.
      for (size_t i = saved->size(); i-- > 0;) {
        if ((*saved)[i].blockIndex != s->blockIndex) continue;
        a->hashed = (*saved)[i].hashed;
        a->md5 = (*saved)[i].md5;
        a->crc = (*saved)[i].crc;
        saved->erase(saved->begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  } else {
    // Bit 0 asks for the CRC and bit 2 for the MD5, so flags of 5 record both and a stream without
    // an archive records neither.
    const uint32_t flags = archive != nullptr ? archive->checksumFlags : 0;
    a->withCRC = (flags & 1) != 0;
    a->withMD5 = (flags & 4) != 0;
    Corvanta::Hash::MD5Init(&a->md5);
  }
  // With no state attached, the layer's reads and writes just pass through.
  if (!a->checking && !a->withCRC && !a->withMD5) {
    delete a;
    return true;
  }
  s->attributes = a;
  return true;
}

bool AttributesClose(const IOLayer* layer, IORequest* request) {
  FileStream* s = request->stream;
  if (AttributeState* a = s->attributes) {
    Archive* archive = s->archive;
    // Only a digest begun and not finished is worth keeping; after a mismatch the context is final
    // and cannot be carried on.
    if (a->checking && !a->mismatched && a->hashed > 0 && a->hashed < a->end && archive != nullptr) {
      std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
      if (archive->savedAttributes == nullptr) archive->savedAttributes = new std::vector<SavedAttributeState>;
      archive->savedAttributes->push_back({s->blockIndex, a->hashed, a->md5, a->crc});
    }
    delete a;
    s->attributes = nullptr;
  }
  return PassDown(layer, request);
}

bool AttributesRead(const IOLayer* layer, IORequest* request) {
  FileStream* s = request->stream;
  if (s->attributes == nullptr) return PassDown(layer, request);
  // Saved before the request goes down, as the offset layer changes it in place.
  const uint64_t offset = request->offset;
  // The gap is filled before the caller's own read, so that Feed finds the bytes joining the
  // hashed prefix.
  if (!CatchUp(layer, s, offset)) return false;
  if (!PassDown(layer, request)) return false;
  return Feed(s, offset, request->count, static_cast<const uint8_t*>(request->buffer));
}

bool AttributesWrite(const IOLayer* layer, IORequest* request) {
  FileStream* s = request->stream;
  const uint64_t offset = request->offset;
  // Bytes are hashed only after the layers below accepted them. Writes do not catch up: one that
  // leaves a gap leaves the digest unfinished.
  if (!PassDown(layer, request)) return false;
  return s->attributes == nullptr || Feed(s, offset, request->count, static_cast<const uint8_t*>(request->buffer));
}

bool AttributesSetSize(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  if (AttributeState* a = request->stream->attributes) a->end = request->offset;
  return true;
}

}  // namespace

const LayerDefinition kAttributesLayer = {IOSTACK_ATTRIBUTES,
                                          {AttributesOpen, AttributesClose, AttributesRead, AttributesWrite, nullptr,
                                           nullptr, AttributesSetSize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Ulvik
