/*
 * Opens, reads, writes and closes files that are filled chunk by chunk. On disk the data comes
 * first, then one bit per chunk, then a trailer that describes both. OpenPartialFile takes the
 * lock and retries Load, which accepts a stored bitfield or builds a new file. Write stores data
 * before marking its chunks, and Flush or Close later writes the changed bits. Only the lock
 * holder writes bits or trailer; without the lock a valid file can still be opened and its present
 * chunks read.
 */
#include "base/streaming/storage/PartialFile.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file/CurrentStack.h"
#include "base/file/ErrorCodes.h"
#include "base/file/ErrorState.h"
#include "base/file/OpenMode.h"
#include "base/streaming/storage/internal/StackIo.h"
#include "base/string/Path.h"
#include "base/time/Time.h"

namespace Corvanta::Storage {
namespace {

constexpr char kMagic[4] = {'p', 't', 'v', '3'};
constexpr int kOpenAttempts = 11;
// One sleep follows each failed attempt, about 55.6 seconds in all if every attempt fails.
constexpr uint32_t kOpenSleepsMs[kOpenAttempts] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
// Read and write, others may too, create, at the end, both preallocation ways.
constexpr int32_t kDataOpenMode = 0x620F;
constexpr int32_t kCancelledStatus = File::PREALLOCATE_CANCELED;
// A tail longer than this is no partial-file tail.
constexpr uint64_t kMaxTailBytes = 64u << 20;

struct Trailer {
  char magic[4];
  uint32_t format;
  int32_t tag;
  uint64_t size;
  uint32_t chunkSize;
};

// Stores the lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fields are placed one by one at offsets 0, 4, 8, 12 and 20, because the struct may have padding
// before its 64-bit size.
void EncodeTrailer(const Trailer& t, uint8_t out[PartialFile::kTrailerSize]) {
  std::memcpy(out, t.magic, 4);
  PutU32(out + 4, t.format);
  PutU32(out + 8, static_cast<uint32_t>(t.tag));
  PutU64(out + 12, t.size);
  PutU32(out + 20, t.chunkSize);
}

// Fills t even when it returns false. A chunk size of 0 is refused because ChunksOf divides by it.
bool DecodeTrailer(const uint8_t in[PartialFile::kTrailerSize], Trailer* t) {
  std::memcpy(t->magic, in, 4);
  t->format = GetU32(in + 4);
  t->tag = static_cast<int32_t>(GetU32(in + 8));
  t->size = GetU64(in + 12);
  t->chunkSize = GetU32(in + 20);
  return std::memcmp(t->magic, kMagic, 4) == 0 && t->format == PartialFile::kFormatVersion && t->chunkSize != 0;
}

// Rounds up, so a short last chunk counts: 16385 bytes in chunks of 16384 make 2.
uint64_t ChunksOf(uint64_t size, uint32_t chunkSize) { return (size + chunkSize - 1) / chunkSize; }

void RealSleep(uint32_t milliseconds) { ::usleep(static_cast<useconds_t>(milliseconds) * 1000); }
// Atomic, so the sleep can be replaced while another thread is opening a file.
std::atomic<void (*)(uint32_t)> g_sleep{RealSleep};

bool EnsureFolder(File::Layer* stack, const char* path) {
  char folder[1024];
  Path::Split(path, folder, sizeof folder, nullptr, 0);
  if (folder[0] == '\0') return true;
  if (internal::PathTypeOn(stack, folder) != File::PATH_MISSING) return true;
  internal::CreateDirectoryOn(stack, folder);
  // Looks again instead of relying on the creation result, so a folder that another process made
  // first is accepted.
  return internal::PathTypeOn(stack, folder) != File::PATH_MISSING;
}

// Widened before negating, since the lowest int32_t has no positive counterpart in 32 bits.
int64_t Magnitude(int32_t v) { return v < 0 ? -static_cast<int64_t>(v) : v; }

}  // namespace

void SetPartialFileSleep(void (*sleep)(uint32_t)) { g_sleep.store(sleep ? sleep : RealSleep); }

void SleepBetweenOpenAttempts(int attempt) {
  if (attempt >= 0 && attempt < kOpenAttempts) g_sleep.load()(kOpenSleepsMs[attempt]);
}

PartialFile::PartialFile(File::Layer* stack, File::Handle* data, uint64_t size, int32_t tag, bool ownsHandle)
    : PartialFileBase(stack, data, size, tag), m_lastFlushMs(Time::GetTickMs()), m_ownsHandle(ownsHandle) {}

// A file made by Attach does not own its handle, so its destructor neither closes the handle nor
// flushes changed bits.
PartialFile::~PartialFile() {
  if (m_ownsHandle) Close();
}

// Runs before the bitfield exists and again from Load once it does, so that the target size then
// includes the bitfield. Null options keep the earlier settings and only refresh that size.
void PartialFile::ApplyOptions(const PartialFileOptions* options) {
  if (options) {
    m_preallocate.result = options->preallocate.result;
    m_preallocate.progress = options->preallocate.progress;
    m_preallocate.userData = options->preallocate.userData;
    m_preallocate.blockSize = options->preallocate.blockSize;
    m_sparse = options->sparse != 0;
  }
  const uint64_t bytes = m_bitfield ? m_bitfield->byteCount : 0;
  m_preallocate.targetSize = static_cast<int64_t>(m_size + bytes + kTrailerSize);
}

// Takes over a stored bitfield if the trailer matches, and otherwise starts an empty file, which
// needs the lock.
bool PartialFile::Load(int32_t openMode) {
  uint64_t length = 0;
  if (m_open || !internal::LengthOn(m_stack, m_data, &length)) return false;
  // Only the trailer says what is present. A data file of exactly the size
  // without one is no proof of anything: an interrupted preallocation or the
  // other form's data file leaves that length too, so it starts empty.
  Bitfield* stored = nullptr;
  uint32_t chunkSize = 0;
  uint64_t size = 0;
  int32_t tag = 0;
  // Tags are compared without their sign, so a file stored with tag -5 also opens as 5.
  if (ReadPartialFileTrailer(m_stack, m_data, &stored, &chunkSize, &size, &tag) && size == m_size &&
      Magnitude(tag) == Magnitude(m_tag)) {
    m_chunkSize = chunkSize;
    m_bitfield = stored;
    // Close compares against this digest to see whether the bits have changed since loading.
    Hash::MD5(m_loadedDigest.data(), m_bitfield->bits, m_bitfield->byteCount);
    m_complete = true;
    for (uint32_t i = 0; i < ChunkCount() && m_complete; ++i) m_complete = m_bitfield->Test(i);
    return true;
  }
  // The trailer was readable but belongs to another size or tag. Its bitfield is owned here and
  // must be released before a new one is made.
  if (stored) {
    m_bitfield = stored;
    ReleaseBitfield();
  }
  m_bitfield = NewBitfield(m_dataPath, false);
  if (!m_bitfield || !m_lock.IsHeld()) return false;
  m_complete = ChunkCount() == 0;  // a file with no chunks has all of them
  ApplyOptions(nullptr);
  if (!m_sparse) {
    // The slow way runs only if its mode bit is set and the fast way was not asked for or failed.
    // A sparse file skips both and gets its length in RebuildHeader.
    bool made = (openMode & File::MODE_PREALLOCATE_FAST) && File::PreallocateFast(m_data, &m_preallocate);
    if (!made && (openMode & File::MODE_PREALLOCATE_SLOW)) made = File::PreallocateSlow(m_data, &m_preallocate);
    if (!made) return false;
  }
  return RebuildHeader();
}

// Writes the bytes that hold the bits of both chunks and all between. Returns true without writing
// when the lock is not held, so a read-only user does not fail.
bool PartialFile::WriteBitfieldBytes(uint32_t firstChunk, uint32_t lastChunk) {
  // A holder that vanished leaves an old or missing lock file; this user may then take over the
  // writing.
  if (!m_lock.IsHeld() && m_lock.IsStale(LockFile::kStaleSeconds)) m_lock.Reacquire();
  if (!m_lock.IsHeld()) return true;
  if (!m_bitfield || m_bitfield->byteCount == 0) return true;
  const uint32_t firstByte = firstChunk / 8;
  // Chunks 10 to 20 lie in bytes 1 to 2. The clamp keeps the copy inside the bitfield.
  const uint32_t lastByte = std::min(lastChunk / 8, m_bitfield->byteCount - 1);
  if (firstByte > lastByte) return true;
  // Take the bits first, then make the data they mark durable, then write
  // the bits: bits set meanwhile (another process shares them) wait for the
  // next write, after the next flush of the data.
  std::vector<uint8_t> bytes(m_bitfield->bits + firstByte, m_bitfield->bits + lastByte + 1);
  if (!internal::FlushOn(m_stack, m_data)) return false;
  const bool written = internal::WriteAtOn(m_stack, m_data, bytes.data(), m_size + firstByte, bytes.size());
  // Renews the lock file's modification time, which other users check in IsStale.
  m_lock.Touch();
  return written;
}

// Sets the final length and writes bits and trailer. Without the lock it fails without pushing an
// error, so OpenPartialFile keeps trying.
bool PartialFile::RebuildHeader() {
  if (!m_lock.IsHeld()) return false;
  const uint64_t bitfieldBytes = m_bitfield ? m_bitfield->byteCount : 0;
  // For 100000 bytes in chunks of 16384 there are 7 chunks and 1 bitfield byte, so the bits start
  // at 100000 and the trailer at 100001.
  const uint64_t wanted = m_size + bitfieldBytes + kTrailerSize;
  uint64_t length = 0;
  bool ok = internal::LengthOn(m_stack, m_data, &length);
  if (ok && length != wanted) ok = internal::SetEndOn(m_stack, m_data, wanted);
  if (ok && ChunkCount() > 0) ok = WriteBitfieldBytes(0, ChunkCount() - 1);
  // The bits reach the disk before the trailer that vouches for them.
  if (ok) ok = internal::FlushOn(m_stack, m_data);
  if (ok) {
    uint8_t trailer[kTrailerSize];
    Trailer t{{kMagic[0], kMagic[1], kMagic[2], kMagic[3]}, kFormatVersion, m_tag, m_size, m_chunkSize};
    EncodeTrailer(t, trailer);
    ok = internal::WriteAtOn(m_stack, m_data, trailer, m_size + bitfieldBytes, kTrailerSize);
  }
  if (ok) ok = internal::FlushOn(m_stack, m_data);
  if (ok) return true;
  internal::FlushOn(m_stack, m_data);
  if (GetLastError() == File::ERROR_DISK_FULL)
    PushError(File::ERROR_DISK_FULL, "Failed to create data archive - Insufficient disk space", kWriteErrorCategory);
  // The category of this error is what makes OpenPartialFile give up its retries.
  PushError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", kWriteErrorCategory);
  return false;
}

bool PartialFile::Read(void* buffer, uint64_t offset, uint64_t count) {
  // The second comparison catches an offset and count whose sum wraps past 64 bits.
  if (offset + count > m_size || offset + count < offset) return false;
  if (!m_complete && !IsRangeLocal(offset, count)) return false;
  return internal::ReadAtOn(m_stack, m_data, buffer, offset, count);
}

// Needs a count of at least 1, since the last chunk is found from the last byte. With chunks of
// 100, offset 150 and count 100 mark chunks 1 and 2.
void PartialFile::MarkChunksWritten(uint64_t offset, uint64_t count) {
  const uint64_t first = offset / m_chunkSize;
  const uint64_t last = (offset + count - 1) / m_chunkSize;
  for (uint64_t chunk = first; chunk <= last; ++chunk) SetChunk(chunk);
  MarkDirty(static_cast<int64_t>(first), static_cast<int64_t>(last));
  // The low 12 bits of the offset lengthen the interval by 0 to 4095 ms. After a failed flush the
  // time stays old, so the next mark tries again.
  if (Time::GetTickMs() - m_lastFlushMs >= kFlushIntervalMs + (offset & 0xFFF)) Flush();
}

bool PartialFile::Flush() {
  if (m_dirtyFirst < 0) return true;
  if (!WriteBitfieldBytes(static_cast<uint32_t>(m_dirtyFirst), static_cast<uint32_t>(m_dirtyLast))) return false;
  // Reached only on success; a failed write keeps the range for the next flush. -1 means nothing
  // is dirty.
  m_dirtyFirst = m_dirtyLast = -1;
  m_lastFlushMs = Time::GetTickMs();
  return true;
}

bool PartialFile::Close() {
  bool ok = true;
  // A file whose Load failed is not open, so nothing is written to it here.
  if (m_open) {
    Hash::MD5Digest now{};
    if (m_bitfield) Hash::MD5(now.data(), m_bitfield->bits, m_bitfield->byteCount);
    // Compares the bits themselves rather than the dirty range, so bits that another process set
    // in shared memory are written too.
    if (now != m_loadedDigest && ChunkCount() > 0) {
      MarkDirty(0, ChunkCount() - 1);
      ok = Flush();
    }
  }
  if (m_data) internal::CloseOn(m_stack, m_data);
  m_data = nullptr;
  m_open = false;
  return ok;
}

bool PartialFile::Write(const void* buffer, uint64_t offset, uint64_t count) {
  if (offset + count > m_size || offset + count < offset) return false;
  // The data must be written before the chunks are marked, or a failed write would leave them
  // looking present.
  if (!internal::WriteAtOn(m_stack, m_data, buffer, offset, count)) return false;
  MarkWritten(offset, count);
  return true;
}

// Keeps one range that covers all changes: 3 to 5 followed by 9 becomes 3 to 9, and the unchanged
// bits between are written again.
void PartialFile::MarkDirty(int64_t first, int64_t last) {
  if (m_dirtyFirst < 0 || first < m_dirtyFirst) m_dirtyFirst = first;
  if (m_dirtyLast < 0 || last > m_dirtyLast) m_dirtyLast = last;
}

void PartialFile::MarkAllPresent() {
  // Also sets the unused bits of the last byte, which the completeness checks ignore.
  if (m_bitfield) std::memset(m_bitfield->bits, 0xFF, m_bitfield->byteCount);
  m_complete = true;
  if (ChunkCount() > 0) MarkDirty(0, ChunkCount() - 1);
}

// Wraps a handle that stays the caller's, on failure too. With startEmpty the whole file length is
// taken as data and no chunk is present; otherwise a valid trailer is required.
PartialFile* PartialFile::Attach(File::Layer* stack, File::Handle* handle, bool startEmpty, bool takeLock) {
  if (!handle) return nullptr;
  auto* file = new PartialFile(stack, handle, 0, 0, false);
  if (startEmpty) {
    uint64_t length = 0;
    if (internal::LengthOn(stack, handle, &length)) {
      file->m_size = length;
      file->m_bitfield = file->NewBitfield(file->m_dataPath, false);
    }
  } else {
    uint32_t chunkSize = 0;
    uint64_t size = 0;
    int32_t tag = 0;
    Bitfield* bits = nullptr;
    if (ReadPartialFileTrailer(stack, handle, &bits, &chunkSize, &size, &tag)) {
      file->m_size = size;
      file->m_chunkSize = chunkSize;
      file->m_tag = tag;
      file->m_bitfield = bits;
      Hash::MD5(file->m_loadedDigest.data(), bits->bits, bits->byteCount);
      file->m_open = true;
    }
  }
  // The result is ignored: without the lock the file is still usable but does not write its bits.
  if (takeLock) file->m_lock.Acquire(stack, file->m_dataPath + ".lock");
  if (file->m_bitfield) return file;
  delete file;
  return nullptr;
}

PartialFile* OpenPartialFile(File::Layer* stack, const char* path, uint64_t size, int32_t tag,
                             PartialFileOptions* options) {
  if (!stack || !path || !EnsureFolder(stack, path)) return nullptr;
  LockFile lock;
  // Taken once for all attempts. If it fails, the remembered path still lets a later write
  // reacquire it.
  lock.Acquire(stack, std::string(path) + ".lock");
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Checked before each attempt, so a cancel reported by the preceding preallocation ends the
    // loop without another sleep.
    if (options && options->preallocate.result == kCancelledStatus) break;
    File::Handle* data = nullptr;
    if (internal::OpenOn(stack, path, kDataOpenMode, &data)) {
      auto* file = new PartialFile(stack, data, size, tag, true);
      file->ApplyOptions(options);
      lock.MoveTo(file->m_lock);
      // Remembers how deep the error chain is now, or -1 if it is empty, so that newer errors can
      // be told from older ones.
      const int depth = GetErrorState().chain ? GetErrorState().chain->depth : -1;
      if (file->Load(kDataOpenMode)) {
        file->m_open = true;
        if (options) options->preallocate.result = file->m_preallocate.result;
        return file;
      }
      if (options) options->preallocate.result = file->m_preallocate.result;
      // Must come before the delete below, or the file's destructor would release the lock and
      // delete its lock file between attempts.
      file->m_lock.MoveTo(lock);
      // Only an error this attempt pushed ends the retries, not an old one.
      bool headerFailed = false;
      for (ErrorChain* node = GetErrorState().chain; node && node->depth > depth; node = node->next)
        if (node->category == PartialFileBase::kWriteErrorCategory) headerFailed = true;
      delete file;
      if (headerFailed) break;
    }
    SleepBetweenOpenAttempts(attempt);
  }
  lock.Release();
  return nullptr;
}

PartialFile* OpenLocalPartialFile(const char* path, uint64_t size, int32_t tag, PartialFileOptions* options) {
  File::Layer* stack = File::AcquireLocalStack();
  PartialFile* file = OpenPartialFile(stack, path, size, tag, options);
  File::Layer::Release(stack);
  return file;
}

// Reads the trailer from the end of the file and, if bitfield is given, the bits before it. With a
// null bitfield the stored size is not checked against the file length.
bool ReadPartialFileTrailer(File::Layer* stack, File::Handle* handle, Bitfield** bitfield, uint32_t* chunkSize,
                            uint64_t* size, int32_t* tag) {
  IBitfieldFactory* factory = GetBitfieldFactory();
  uint64_t length = 0;
  if (!factory || !handle || !internal::LengthOn(stack, handle, &length) || length < PartialFile::kTrailerSize)
    return false;
  uint8_t raw[PartialFile::kTrailerSize];
  if (!internal::ReadAtOn(stack, handle, raw, length - PartialFile::kTrailerSize, sizeof raw)) return false;
  Trailer t;
  if (!DecodeTrailer(raw, &t)) return false;
  if (bitfield) {
    // Checked in 64 bits against the file before anything is allocated.
    if (t.size > length) return false;
    const uint64_t chunks = ChunksOf(t.size, t.chunkSize);
    if (chunks > UINT32_MAX) return false;
    const uint64_t bytes = (chunks + 7) / 8;
    // Data, bits and trailer must fill the file exactly, so one that was cut or extended is
    // refused.
    if (length != t.size + bytes + PartialFile::kTrailerSize) return false;
    Bitfield* seed = factory->Create(chunks);
    if (!seed) return false;
    if (bytes && !internal::ReadAtOn(stack, handle, seed->bits, t.size, bytes)) {
      factory->Destroy(seed);
      return false;
    }
    *bitfield = factory->CreateForPath(handle->path, chunks, seed);
    if (!*bitfield) return false;
  }
  if (chunkSize) *chunkSize = t.chunkSize;
  if (size) *size = t.size;
  if (tag) *tag = t.tag;
  return true;
}

// Judges from the bytes after the logical size whether every chunk is present, without creating a
// bitfield or needing a factory.
bool IsPartialFileTailComplete(File::Layer* stack, File::Handle* handle, uint64_t logicalSize,
                               uint64_t physicalLength) {
  if (physicalLength < logicalSize) return false;
  const uint64_t tailLength = physicalLength - logicalSize;
  // Bounds the tail before memory is allocated for it.
  if (tailLength < PartialFile::kTrailerSize || tailLength > kMaxTailBytes) return false;
  std::vector<uint8_t> tail(tailLength);
  if (!internal::ReadAtOn(stack, handle, tail.data(), logicalSize, tailLength)) return false;
  Trailer t;
  if (!DecodeTrailer(tail.data() + tailLength - PartialFile::kTrailerSize, &t) || t.size > physicalLength) return false;
  if (t.size == physicalLength) return true;
  const uint64_t n = ChunksOf(t.size, t.chunkSize);
  const uint64_t bytes = n / 8 + (n % 8 ? 1 : 0);
  // The bits start 260 bytes into the tail if it has room for that. With 20 chunks, so 3 bytes, a
  // tail of 287 or more starts at 260, and a shorter one at 0.
  const uint64_t start = tailLength >= bytes + 284 ? 260 : 0;
  if (start + bytes > tailLength) return false;
  const uint8_t* bits = tail.data() + start;
  for (uint64_t i = 0; i < n / 8; ++i)
    if (bits[i] != 0xFF) return false;
  if (n % 8) {
    // Only the used bits of the last byte count: 20 chunks leave 4, so the mask is 0x0F, and both
    // 0x0F and 0xFF pass.
    const uint8_t mask = static_cast<uint8_t>((1u << (n % 8)) - 1);
    if ((bits[n / 8] & mask) != mask) return false;
  }
  return true;
}

}  // namespace Corvanta::Storage
