// Stack flag 0x100: WriteVerifyLayer reads back every chunk it wrote and
// compares checksums; IOAlignUnit above it turns small and unaligned
// transfers into whole 1 MiB units and sends large aligned ones straight
// through.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/frame/ArchiveErrors.h"
#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/hash/Checksum.h"

namespace System_Ulvik {

// Per-stream state of a write-back cache of four units. Callers see end as the size; lowerEnd
// marks how far data has reached the layers below. Writing 10 bytes to an empty file gives end 10
// and lowerEnd 0 until that unit is written back.
struct AlignUnitState {
  struct Slot {
    uint64_t offset = UINT64_MAX;  // empty
    bool dirty = false;
    uint8_t* buffer = nullptr;
  };
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t lowerEnd = 0;
  uint32_t unitSize = 0x100000;
  uint32_t poolAlignment = 0x10000;
  Slot slots[4];  // most recently used first
  uint8_t* pool = nullptr;
};

// Per-stream state of the verifier. A chunk's bit in pending is set before its read-back and
// cleared once the checksums agree, so a chunk that failed stays marked.
struct WriteVerifyState {
  uint64_t start = 0;
  uint32_t chunkSize = 0x100000;
  uint64_t end = 0;
  std::vector<uint32_t> pending;  // one bit per chunk, most significant first in each word
  std::vector<uint32_t> adlers;
  uint8_t* readBack = nullptr;  // one chunk, 4096-byte aligned
};

namespace {

constexpr uint32_t kReadBackAlignment = 4096;

// Sends a separate request, leaving the caller's own untouched. The count comes back in it, so
// done can be short even on success.
bool Below(const IOLayer* layer, FileStream* stream, uint32_t code, void* buffer, uint64_t offset, uint32_t count,
           uint32_t* done = nullptr) {
  IORequest request;
  request.code = code;
  request.stream = stream;
  request.buffer = buffer;
  request.offset = offset;
  request.count = count;
  const bool ok = PassDown(layer, &request);
  if (done) *done = ok ? request.count : 0;
  return ok;
}

bool SizeBelow(const IOLayer* layer, FileStream* stream, uint64_t* size) {
  IORequest request;
  request.code = IO_GET_SIZE;
  request.stream = stream;
  if (!PassDown(layer, &request)) return false;
  *size = request.offset;
  return true;
}

// --- IOAlignUnit -----------------------------------------------------------

bool WriteBack(const IOLayer* layer, FileStream* stream, AlignUnitState::Slot& slot) {
  AlignUnitState* s = stream->alignUnit;
  if (!slot.dirty || slot.offset == UINT64_MAX) return true;
  const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(s->unitSize, s->end - slot.offset));
  uint32_t done = 0;
  if (!Below(layer, stream, IO_WRITE, slot.buffer, slot.offset, length, &done) || done != length) return false;
  s->lowerEnd = std::max(s->lowerEnd, slot.offset + length);
  slot.dirty = false;
  return true;
}

// Allocates one alignment step more than four units need, so the first buffer can move up to a
// boundary: an address 0x10 past one moves by 0xFFF0, one already on it by 0. pool keeps the raw
// pointer because free needs it.
bool MakePool(AlignUnitState* s) {
  if (s->pool != nullptr) return true;
  s->pool = static_cast<uint8_t*>(std::calloc(4ull * s->unitSize + s->poolAlignment, 1));
  if (s->pool == nullptr) return false;
  const auto address = reinterpret_cast<uintptr_t>(s->pool);
  uint8_t* aligned = s->pool + (s->poolAlignment - address % s->poolAlignment) % s->poolAlignment;
  for (int i = 0; i < 4; ++i) s->slots[i] = {UINT64_MAX, false, aligned + static_cast<uint64_t>(i) * s->unitSize};
  return true;
}

void FreePool(AlignUnitState* s) {
  std::free(s->pool);
  s->pool = nullptr;
  for (auto& slot : s->slots) slot = {};
}

// Buffers travel with their slots, so no unit data is copied: index 2 turns A B C D into C A B D.
void MoveToFront(AlignUnitState* s, int index) { std::rotate(s->slots, s->slots + index, s->slots + index + 1); }

// Finds a unit or loads it over the last slot, writing that one back first if dirty. The returned
// pointer is slots[0], which may hold another unit after the next lookup.
AlignUnitState::Slot* Lookup(const IOLayer* layer, FileStream* stream, uint64_t unit, bool dirty) {
  AlignUnitState* s = stream->alignUnit;
  if (!MakePool(s)) return nullptr;
  for (int i = 0; i < 4; ++i) {
    if (s->slots[i].offset == unit) {
      MoveToFront(s, i);
      s->slots[0].dirty = s->slots[0].dirty || dirty;
      return &s->slots[0];
    }
  }
  AlignUnitState::Slot& victim = s->slots[3];
  if (!WriteBack(layer, stream, victim)) return nullptr;
  // Stays marked empty until the load succeeds, so a failed read cannot leave wrong bytes under a
  // valid offset.
  victim.offset = UINT64_MAX;
  std::memset(victim.buffer, 0, s->unitSize);
  if (unit < s->lowerEnd) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(s->unitSize, s->lowerEnd - unit));
    uint32_t done = 0;
    if (!Below(layer, stream, IO_READ, victim.buffer, unit, length, &done)) return nullptr;
  }
  victim.offset = unit;
  victim.dirty = dirty;
  MoveToFront(s, 3);
  return &s->slots[0];
}

// Cached units in [from, to) hold data a direct read must see: write them back first.
bool WriteBackRange(const IOLayer* layer, FileStream* stream, uint64_t from, uint64_t to) {
  AlignUnitState* s = stream->alignUnit;
  for (auto& slot : s->slots)
    if (slot.offset != UINT64_MAX && slot.offset < to && slot.offset + s->unitSize > from &&
        !WriteBack(layer, stream, slot))
      return false;
  return true;
}

bool CopyFromUnit(const IOLayer* layer, FileStream* stream, uint8_t* out, uint64_t offset, uint32_t count) {
  AlignUnitState* s = stream->alignUnit;
  const uint64_t unit = offset / s->unitSize * s->unitSize;
  AlignUnitState::Slot* slot = Lookup(layer, stream, unit, false);
  if (slot == nullptr) return false;
  std::memcpy(out, slot->buffer + (offset - unit), count);
  return true;
}

bool CopyIntoUnit(const IOLayer* layer, FileStream* stream, const uint8_t* in, uint64_t offset, uint32_t count) {
  AlignUnitState* s = stream->alignUnit;
  const uint64_t unit = offset / s->unitSize * s->unitSize;
  // Even a partial write loads the unit first, so the bytes around the new ones survive when the
  // whole unit is written back.
  AlignUnitState::Slot* slot = Lookup(layer, stream, unit, true);
  if (slot == nullptr) return false;
  std::memcpy(slot->buffer + (offset - unit), in, count);
  // WriteBack cuts at end, so end must cover the new bytes before this unit goes down.
  s->end = std::max(s->end, offset + count);
  return true;
}

bool AlignOpen(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  FileStream* stream = request->stream;
  uint64_t size = 0;
  if (!SizeBelow(layer, stream, &size)) return false;
  auto* s = new AlignUnitState;
  s->end = s->lowerEnd = size;
  stream->alignUnit = s;
  return true;
}

bool FlushUnits(const IOLayer* layer, FileStream* stream) {
  AlignUnitState* s = stream->alignUnit;
  if (s == nullptr) return true;
  // Write-backs go out in ascending offset order. Empty slots hold UINT64_MAX and sort last, where
  // Lookup takes its next victim. The order of recent use is lost here.
  std::sort(s->slots, s->slots + 4, [](const auto& a, const auto& b) { return a.offset < b.offset; });
  bool ok = true;
  // WriteBack is called before ok is tested, so one failed unit does not stop the others.
  for (auto& slot : s->slots) ok = WriteBack(layer, stream, slot) && ok;
  return ok;
}

bool AlignClose(const IOLayer* layer, IORequest* request) {
  FileStream* stream = request->stream;
  const bool written = FlushUnits(layer, stream);
  if (AlignUnitState* s = stream->alignUnit) {
    FreePool(s);
    delete s;
    stream->alignUnit = nullptr;
  }
  return written && PassDown(layer, request);
}

// Serves an unaligned head from the cache, the aligned middle directly from below, and a partial
// tail from the cache. With end 0x250000, reading 0x190000 bytes at 0x80000 takes 0x80000 from
// unit 0, 0x100000 directly, and 0x10000 from unit 0x200000. Counts are cut at end, and a read
// exactly at end succeeds with 0 bytes.
bool AlignRead(const IOLayer* layer, IORequest* request) {
  FileStream* stream = request->stream;
  AlignUnitState* s = stream->alignUnit;
  if (s == nullptr) return PassDown(layer, request);
  uint64_t offset = request->offset;
  if (offset < s->start || offset > s->end) {
    Corvanta::SetLastError(SFILE_ERROR_UNIT_OUT_OF_RANGE);
    Corvanta::PushError(SFILE_ERROR_UNIT_OUT_OF_RANGE, "IOAlignUnit::Read - Range Error", 1);
    return false;
  }
  if (offset == s->end || request->count == 0) {
    request->count = 0;
    return true;
  }
  const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(request->count, s->end - offset));
  auto* out = static_cast<uint8_t*>(request->buffer);
  uint32_t left = total;
  const uint32_t unitSize = s->unitSize;
  if (offset % unitSize != 0) {
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left, unitSize - offset % unitSize));
    if (!CopyFromUnit(layer, stream, out, offset, take)) return false;
    out += take;
    offset += take;
    left -= take;
  }
  if (left > 0) {
    const bool toEnd = offset + left == s->end;
    // A run that reaches end is read directly in full, partial last unit included, since no file
    // bytes follow it.
    const uint32_t direct = toEnd ? left : left / unitSize * unitSize;
    if (direct > 0) {
      // Dirty units in the range hold the newest bytes.
      if (!WriteBackRange(layer, stream, offset, offset + direct)) return false;
      uint32_t done = 0;
      if (!Below(layer, stream, IO_READ, out, offset, direct, &done)) return false;
      // Bytes below the lower end only live in this layer: zeros.
      if (done < direct) std::memset(out + done, 0, direct - done);
      out += direct;
      offset += direct;
      left -= direct;
    }
    if (left > 0 && !CopyFromUnit(layer, stream, out, offset, left)) return false;
  }
  request->count = total;
  return true;
}

// Splits like AlignRead, but a partial tail always goes into the cache: 0x200000 bytes at 0x80000
// become 0x80000 into unit 0, 0x100000 written directly at 0x100000, and 0x80000 into unit
// 0x200000. Writing past end is allowed and raises it.
bool AlignWrite(const IOLayer* layer, IORequest* request) {
  FileStream* stream = request->stream;
  AlignUnitState* s = stream->alignUnit;
  if (s == nullptr) return PassDown(layer, request);
  uint64_t offset = request->offset;
  if (offset < s->start) return false;
  const auto* in = static_cast<const uint8_t*>(request->buffer);
  uint32_t left = request->count;
  const uint32_t unitSize = s->unitSize;
  if (offset % unitSize != 0 && left > 0) {
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left, unitSize - offset % unitSize));
    if (!CopyIntoUnit(layer, stream, in, offset, take)) return false;
    in += take;
    offset += take;
    left -= take;
  }
  const uint32_t whole = left / unitSize * unitSize;
  if (whole > 0) {
    // These units are replaced in full. A dirty copy left in the cache would later be written back
    // over the new bytes.
    for (auto& slot : s->slots)
      if (slot.offset != UINT64_MAX && slot.offset >= offset && slot.offset + unitSize <= offset + whole)
        slot = {UINT64_MAX, false, slot.buffer};
    uint32_t done = 0;
    if (!Below(layer, stream, IO_WRITE, const_cast<uint8_t*>(in), offset, whole, &done) || done != whole) return false;
    s->end = std::max(s->end, offset + whole);
    s->lowerEnd = std::max(s->lowerEnd, offset + whole);
    in += whole;
    offset += whole;
    left -= whole;
  }
  if (left > 0 && !CopyIntoUnit(layer, stream, in, offset, left)) return false;
  return true;
}

bool AlignFlush(const IOLayer* layer, IORequest* request) {
  // Cached units must go down before the lower layers flush. The flush is passed on even if a unit
  // failed, and that failure is still returned.
  const bool written = FlushUnits(layer, request->stream);
  return PassDown(layer, request) && written;
}

bool AlignGetSize(const IOLayer* layer, IORequest* request) {
  AlignUnitState* s = request->stream->alignUnit;
  if (s == nullptr) return PassDown(layer, request);
  request->offset = s->end;
  return true;
}

bool AlignSetSize(const IOLayer* layer, IORequest* request) {
  AlignUnitState* s = request->stream->alignUnit;
  if (s != nullptr) {
    const uint64_t size = request->offset;
    if (s->pool != nullptr && size < s->end) {
      // Start of the unit holding the last kept byte. Size 0x180000 gives 0x100000: later units
      // are dropped, and this one is zeroed from byte 0x80000. Subtracting 1 makes size 0x100000
      // give unit 0, so the unit at 0x100000 is dropped too.
      const uint64_t keep = size == 0 ? 0 : (size - 1) / s->unitSize * s->unitSize;
      for (auto& slot : s->slots) {
        if (slot.offset == UINT64_MAX) continue;
        if (size == 0 || slot.offset > keep) {
          slot = {UINT64_MAX, false, slot.buffer};
        } else if (slot.offset == keep) {
          std::memset(slot.buffer + (size - keep), 0, s->unitSize - (size - keep));
        }
      }
    }
    s->end = size;
  }
  return PassDown(layer, request);
}

bool AlignDiscard(const IOLayer* layer, IORequest* request) {
  // Cached units are dropped without being written, dirty ones included; the next lookup builds a
  // new pool.
  if (AlignUnitState* s = request->stream->alignUnit) FreePool(s);
  return PassDown(layer, request);
}

// --- WriteVerifyLayer ------------------------------------------------------

bool VerifyOpen(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  FileStream* stream = request->stream;
  if (stream->osFile == nullptr) return false;
  const Corvanta::File::FileInfo* info = Corvanta::File::QueryFileInfo(stream->osFile);
  if (info->size < 0) return false;
  auto* s = new WriteVerifyState;
  s->end = static_cast<uint64_t>(info->size);
  stream->writeVerify = s;
  return true;
}

// Grows both tables together, one word of bits to 32 checksums, so any chunk number fits. Chunk 37
// lands in group 1 with bit 0x04000000.
void MarkPending(WriteVerifyState* s, uint64_t chunk, uint32_t adler, bool pending) {
  const uint64_t group = chunk / 32;
  if (s->pending.size() <= group) {
    s->pending.resize(group + 1, 0);
    s->adlers.resize((group + 1) * 32, 0);
  }
  const uint32_t bit = 0x80000000u >> (chunk % 32);
  if (pending)
    s->pending[group] |= bit;
  else
    s->pending[group] &= ~bit;
  s->adlers[chunk] = adler;
}

// Takes only writes that start on a chunk boundary, and those that do not extend the file must be
// whole chunks. The data goes down first and is then read back chunk by chunk, so a false result
// can come after the bytes were already sent.
bool VerifyWrite(const IOLayer* layer, IORequest* request) {
  FileStream* stream = request->stream;
  WriteVerifyState* s = stream->writeVerify;
  if (s == nullptr) return PassDown(layer, request);
  const uint64_t offset = request->offset;
  const uint32_t count = request->count;
  if (offset < s->start || (offset - s->start) % s->chunkSize != 0) return false;
  if (offset + count > s->end)
    s->end = offset + count;
  else if (count % s->chunkSize != 0)
    return false;
  const auto* data = static_cast<const uint8_t*>(request->buffer);
  if (!PassDown(layer, request)) return false;
  if (s->readBack == nullptr) {
    // Allocated at the first write and kept until close. aligned_alloc expects a size that is a
    // multiple of the alignment, which chunkSize must keep.
    s->readBack = static_cast<uint8_t*>(std::aligned_alloc(kReadBackAlignment, s->chunkSize));
    if (s->readBack == nullptr) return false;
  }
  for (uint64_t at = 0; at < count; at += s->chunkSize) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(s->chunkSize, count - at));
    const uint64_t chunk = (offset + at - s->start) / s->chunkSize;
    const uint32_t written = Corvanta::Hash::Adler32(data + at, length, 0);
    MarkPending(s, chunk, written, true);
    // Only the last chunk can be short, and end was raised to match it: 0x180000 bytes written at
    // 0 into an empty file are checked as 0x100000, then 0x80000.
    const uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(s->chunkSize, s->end - (offset + at)));
    uint32_t done = 0;
    if (!Below(layer, stream, IO_READ, s->readBack, offset + at, back, &done) || done != back ||
        Corvanta::Hash::Adler32(s->readBack, done, 0) != written)
      return false;
    MarkPending(s, chunk, written, false);
  }
  return true;
}

bool VerifyGetSize(const IOLayer* layer, IORequest* request) {
  WriteVerifyState* s = request->stream->writeVerify;
  if (s == nullptr) return PassDown(layer, request);
  request->offset = s->end;
  return true;
}

bool VerifySetSize(const IOLayer* layer, IORequest* request) {
  WriteVerifyState* s = request->stream->writeVerify;
  if (s == nullptr || request->offset == s->end) return s == nullptr ? PassDown(layer, request) : true;
  // Rounds up to chunks, then to groups of 32: size 0x280000 with start 0 gives 3 chunks and 1
  // group. Only surplus groups are cut; MarkPending does the growing.
  const uint64_t chunks = (request->offset - std::min(request->offset, s->start) + s->chunkSize - 1) / s->chunkSize;
  const uint64_t groups = (chunks + 31) / 32;
  if (s->pending.size() > groups) {
    s->pending.resize(groups);
    s->adlers.resize(groups * 32);
  }
  s->end = request->offset;
  return PassDown(layer, request);
}

bool VerifyClose(const IOLayer* layer, IORequest* request) {
  FileStream* stream = request->stream;
  if (WriteVerifyState* s = stream->writeVerify) {
    std::free(s->readBack);
    delete s;
    stream->writeVerify = nullptr;
  }
  return PassDown(layer, request);
}

}  // namespace

// Handlers are matched by position, so their order must follow the fields of LayerDefinition; a
// null means this layer has no handler there.
const LayerDefinition kAlignUnitLayer = {0x80,
                                         {AlignOpen, AlignClose, AlignRead, AlignWrite, AlignFlush, AlignGetSize,
                                          AlignSetSize, nullptr, nullptr, AlignDiscard, nullptr}};

const LayerDefinition kWriteVerifyLayer = {IOSTACK_WRITE_VERIFY,
                                           {VerifyOpen, VerifyClose, nullptr, VerifyWrite, nullptr, VerifyGetSize,
                                            VerifySetSize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Ulvik
