// The MD5 block layer: the stored data of a file is cut into blocks, and a
// table of one MD5 digest per block follows it. Every block a read touches
// is checked before its bytes reach the file's handler, in the caller's
// buffer where it lies wholly inside the request; only partial first and
// last blocks pass through a scratch of at most two blocks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/frame/ArchiveErrors.h"
#include "archive/io/FileStream.h"
#include "archive/io/IOHandler.h"
#include "archive/io/IOLayer.h"
#include "archive/io/UvkErrorHandler.h"
#include "base/hash/MD5.h"

namespace System_Ulvik {

struct MD5BlockState {
  std::vector<uint8_t> digests;  // empty: not loaded
  std::vector<uint8_t> scratch;
  uint32_t blockSize = 0;
  uint64_t dataLength = 0;
  uint32_t blockCount = 0;
  uint64_t base = 0;  // where the stored data begins in the disk stream
  bool writeMode = false;
  uint64_t written = 0;   // stored bytes written so far
  bool finished = false;  // the digests of what was written are on disk
};

namespace {

using Corvanta::Ulvik::PushErrorText;

constexpr uint32_t kDigestSize = 16;
constexpr uint32_t kOpenWrite = 0x4;

uint32_t BlockLength(const MD5BlockState* s, uint32_t block) {
  const uint64_t start = uint64_t{block} * s->blockSize;
  return static_cast<uint32_t>(std::min<uint64_t>(s->blockSize, s->dataLength - start));
}

// A raw transfer of stored bytes, relative to the stored data: V's handler
// starts at the data's place, so its readEntry and base offset describe the
// stored bytes for the error handler too.
bool RawRead(FileStream* v, uint8_t* buffer, uint64_t rel, uint32_t count) {
  if (count == 0) return true;
  if (v->handler == nullptr) return false;
  uint32_t done = count;
  return v->handler->ReadData(buffer, rel, &done) && done == count;
}

bool RawWrite(FileStream* v, const uint8_t* buffer, uint64_t rel, uint32_t count) {
  if (count == 0) return true;
  return v->handler != nullptr && v->handler->WriteData(buffer, rel, count);
}

bool LoadDigests(FileStream* v) {
  MD5BlockState* s = v->md5Blocks;
  if (!s->digests.empty() || s->blockCount == 0) return true;
  // A digest table larger than the whole disk file cannot be read whole.
  const uint64_t bytes = uint64_t{s->blockCount} * kDigestSize;
  uint64_t diskSize = 0;
  FileStream* disk = v->handler != nullptr ? v->handler->Base() : nullptr;
  if (disk == nullptr || !disk->GetSize(&diskSize) || bytes > diskSize) return false;
  std::vector<uint8_t> digests(bytes);
  if (!RawRead(v, digests.data(), s->dataLength, static_cast<uint32_t>(digests.size()))) return false;
  s->digests = std::move(digests);
  return true;
}

bool ValidateBlock(FileStream* v, uint8_t* data, uint32_t block, uint32_t length) {
  MD5BlockState* s = v->md5Blocks;
  uint8_t* digest = s->digests.data() + uint64_t{block} * kDigestSize;
  // While writing, an all-zero digest marks a block not written yet.
  static const uint8_t kUnwritten[kDigestSize] = {};
  if (s->writeMode && std::memcmp(digest, kUnwritten, kDigestSize) == 0) return true;
  if (std::memcmp(Corvanta::Hash::MD5(data, length).data(), digest, kDigestSize) == 0) return true;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (v->errorHandler == nullptr) return false;
    bool ok = false;
    if (v->errorHandler->HandleMD5BlockError(v, data, s->dataLength, block, s->blockSize, length, digest))
      ok = std::memcmp(Corvanta::Hash::MD5(data, length).data(), digest, kDigestSize) == 0;
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - ValidateBlock fail %d %d %d %d", "ValidateBlock",
                  static_cast<int>(block), static_cast<int>(length), attempt, ok ? 1 : 0);
    if (ok) return true;
  }
  return false;
}

bool ReadValidated(FileStream* v, uint8_t* buffer, uint64_t offset, uint32_t count) {
  MD5BlockState* s = v->md5Blocks;
  if (offset < s->base) return false;
  const uint64_t rel = offset - s->base;
  const uint64_t end = rel + count;
  // Reads beyond the stored data have no digest to check against.
  if (rel > s->dataLength || end > s->dataLength) return false;
  if (count == 0) return true;
  const uint32_t b = s->blockSize;
  const auto first = static_cast<uint32_t>(rel / b);
  const auto last = static_cast<uint32_t>((end - 1) / b);
  const uint64_t firstStart = uint64_t{first} * b, lastStart = uint64_t{last} * b;
  const uint32_t firstLength = BlockLength(s, first);
  const uint32_t lastLength = BlockLength(s, last);
  const bool headPartial = rel != firstStart;
  const bool tailPartial = end != lastStart + lastLength;
  // The scratch holds the partial blocks only, each as long as it really
  // is: a file shorter than the chunk size needs no whole chunk.
  const bool oneBlock = first == last;
  const uint64_t headRoom = headPartial || (oneBlock && tailPartial) ? firstLength : 0;
  const uint64_t tailRoom = !oneBlock && tailPartial ? lastLength : 0;
  if (s->scratch.size() < headRoom + tailRoom) s->scratch.resize(headRoom + tailRoom);
  uint8_t* head = s->scratch.data();
  uint8_t* tail = s->scratch.data() + headRoom;
  bool ok = true;
  if (oneBlock && (headPartial || tailPartial)) {
    const uint32_t length = firstLength;
    ok = RawRead(v, head, firstStart, length) && LoadDigests(v) && ValidateBlock(v, head, first, length);
    if (ok) std::memcpy(buffer, head + (rel - firstStart), count);
  } else {
    ok = RawRead(v, buffer, rel, count);
    const auto h = static_cast<uint32_t>(rel - firstStart);
    if (ok && headPartial) {
      ok = RawRead(v, head, firstStart, h);
      std::memcpy(head + h, buffer, b - h);
    }
    const auto m = static_cast<uint32_t>(end - lastStart);
    if (ok && tailPartial) {
      std::memcpy(tail, buffer + (lastStart - rel), m);
      ok = RawRead(v, tail + m, end, lastLength - m);
    }
    ok = ok && LoadDigests(v);
    if (ok && headPartial) ok = ValidateBlock(v, head, first, b);
    for (uint32_t k = headPartial ? first + 1 : first; ok && k <= last; ++k) {
      if (k == last && tailPartial) break;
      ok = ValidateBlock(v, buffer + (uint64_t{k} * b - rel), k, BlockLength(s, k));
    }
    if (ok && tailPartial) ok = ValidateBlock(v, tail, last, lastLength);
  }
  if (!ok) {
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld", "ValidateRead",
                  first == last ? 1 : 2, static_cast<long long>(rel));
    s->digests.clear();  // read again next time
  }
  return ok;
}

void DigestRange(MD5BlockState* s, const uint8_t* data, uint64_t offset, uint64_t length) {
  for (uint64_t done = 0; done < length;) {
    const uint64_t block = (offset + done) / s->blockSize;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(s->blockSize, length - done));
    const Corvanta::Hash::MD5Digest digest = Corvanta::Hash::MD5(data + done, take);
    std::memcpy(s->digests.data() + block * kDigestSize, digest.data(), kDigestSize);
    done += take;
  }
}

// The block's bytes written so far, checked, in the scratch (zeros after them).
bool LoadBlockForUpdate(FileStream* v, uint64_t blockStart) {
  MD5BlockState* s = v->md5Blocks;
  std::memset(s->scratch.data(), 0, s->blockSize);
  const uint64_t have = s->written > blockStart ? std::min<uint64_t>(s->written - blockStart, s->blockSize) : 0;
  if (have == 0) return true;
  return RawRead(v, s->scratch.data(), blockStart, static_cast<uint32_t>(have)) &&
         ValidateBlock(v, s->scratch.data(), static_cast<uint32_t>(blockStart / s->blockSize),
                       static_cast<uint32_t>(have));
}

// New digests for the blocks [rel, rel + n) touches: straight from the data
// for blocks it covers whole, else over the block's old bytes with the new
// ones laid over them.
bool UpdateDigests(FileStream* v, const uint8_t* data, uint64_t rel, uint32_t n) {
  MD5BlockState* s = v->md5Blocks;
  const uint32_t b = s->blockSize;
  const uint64_t end = rel + n;
  for (uint64_t block = rel / b; block * b < end; ++block) {
    const uint64_t start = block * b;
    const uint32_t length = BlockLength(s, static_cast<uint32_t>(block));
    const uint64_t from = std::max(start, rel), to = std::min(start + length, end);
    if (from == start && to == start + length) {
      DigestRange(s, data + (start - rel), start, length);
      continue;
    }
    if (!LoadBlockForUpdate(v, start)) return false;
    std::memcpy(s->scratch.data() + (from - start), data + (from - rel), to - from);
    const uint64_t valid = std::min<uint64_t>(length, std::max(s->written, end) - start);
    DigestRange(s, s->scratch.data(), start, valid);
  }
  return true;
}

bool WriteValidated(FileStream* v, const uint8_t* data, uint64_t offset, uint32_t count) {
  MD5BlockState* s = v->md5Blocks;
  if (offset < s->base) return false;
  const uint64_t rel = offset - s->base;
  s->writeMode = true;
  s->finished = false;
  if (s->digests.empty() || rel + count >= s->dataLength) {
    s->dataLength = std::max(s->dataLength, rel + count);
    s->blockCount = static_cast<uint32_t>((s->dataLength + s->blockSize - 1) / s->blockSize);
    s->digests.resize(uint64_t{s->blockCount} * kDigestSize, 0);
  }
  if (s->scratch.size() < 2ull * s->blockSize) s->scratch.resize(2ull * s->blockSize);
  // A gap before the write is filled with zeros, with digests of its own,
  // so that it reads back once the file is reopened.
  if (rel > s->written) {
    std::vector<uint8_t> zeros(s->blockSize, 0);
    while (s->written < rel) {
      const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(s->blockSize, rel - s->written));
      if (!UpdateDigests(v, zeros.data(), s->written, piece) || !RawWrite(v, zeros.data(), s->written, piece))
        return false;
      s->written += piece;
    }
  }
  if (!UpdateDigests(v, data, rel, count) || !RawWrite(v, data, rel, count)) return false;
  s->written = std::max(s->written, rel + count);
  return true;
}

bool Write(const IOLayer* layer, IORequest* request) {
  FileStream* v = request->stream;
  if (v->md5Blocks == nullptr) return PassDown(layer, request);
  return WriteValidated(v, static_cast<const uint8_t*>(request->buffer), request->offset, request->count);
}

bool Open(const IOLayer*, IORequest* request) {
  FileStream* v = request->stream;
  const auto* wrapped = static_cast<const FileStream*>(request->entry);
  if (wrapped == nullptr || request->count == 0) return false;
  auto* s = new MD5BlockState;
  s->blockSize = request->count;
  s->dataLength = wrapped->entry.storedSize != 0 ? wrapped->entry.storedSize : wrapped->entry.fileSize;
  s->blockCount = static_cast<uint32_t>((s->dataLength + s->blockSize - 1) / s->blockSize);
  s->writeMode = (request->openFlags & kOpenWrite) != 0;
  if (s->writeMode && s->blockCount > 0) s->digests.assign(uint64_t{s->blockCount} * kDigestSize, 0);
  v->md5Blocks = s;
  // The error handler describes the damage by the file V protects.
  if (wrapped->name != nullptr && v->name == nullptr) v->name = strdup(wrapped->name);
  v->archive = wrapped->archive;
  return true;
}

// The digests of the written data go directly behind it.
bool FinishDigests(FileStream* v) {
  MD5BlockState* s = v->md5Blocks;
  if (s == nullptr || !s->writeMode || s->digests.empty() || s->finished) return true;
  const uint64_t blocks = (s->written + s->blockSize - 1) / s->blockSize;
  s->finished = RawWrite(v, s->digests.data(), s->written, static_cast<uint32_t>(blocks * kDigestSize));
  return s->finished;
}

bool Close(const IOLayer*, IORequest* request) {
  FileStream* v = request->stream;
  const bool finished = FinishDigests(v);
  delete v->md5Blocks;
  v->md5Blocks = nullptr;
  delete v->handler;
  v->handler = nullptr;
  delete v->errorHandler;
  v->errorHandler = nullptr;
  if (v->archive != nullptr) v->archive = nullptr;
  return finished;
}

bool Read(const IOLayer* layer, IORequest* request) {
  FileStream* v = request->stream;
  if (v->md5Blocks == nullptr || (request->openFlags & 1)) return PassDown(layer, request);
  return ReadValidated(v, static_cast<uint8_t*>(request->buffer), request->offset, request->count);
}

bool Span(const IOLayer* layer, IORequest* request) {
  MD5BlockState* s = request->stream->md5Blocks;
  if (s == nullptr) return PassDown(layer, request);
  const uint64_t start = request->offset / s->blockSize * s->blockSize;
  uint64_t end = (request->offset + request->count + s->blockSize - 1) / s->blockSize * s->blockSize;
  end = std::min(end, s->dataLength);
  request->offset = start;
  request->count = static_cast<uint32_t>(end > start ? end - start : 0);
  return true;
}

}  // namespace

void SetMD5Base(FileStream* stream, uint64_t base) {
  if (stream == nullptr || stream->md5Blocks == nullptr) return;
  stream->md5Blocks->base = base;
  if (stream->handler != nullptr) stream->handler->Rebase(stream->handler->Base(), base);
}

bool FinishMD5Blocks(FileStream* stream) { return stream == nullptr || FinishDigests(stream); }

const LayerDefinition kMD5BlockLayer = {
    IOSTACK_MD5_BLOCKS, {Open, Close, Read, Write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Span}};

bool WrapWithMD5Blocks(FileStream* stream, uint32_t blockSize, uint32_t openFlags) {
  if (stream->handler == nullptr || blockSize == 0) return false;
  FileStream* v = FileStream::Allocate(IOSTACK_MD5_BLOCKS);
  if (v == nullptr) return false;
  IORequest request;
  request.code = IO_OPEN;
  request.openFlags = openFlags;
  request.entry = stream;
  request.count = blockSize;
  if (!SendRequest(v, &request)) {
    delete v;
    return false;
  }
  // V reads the disk stream through a plain handler; the file's handler
  // then reads its stored bytes through V.
  IOHandler* fileHandler = stream->handler;
  v->handler = new IOHandler(v, fileHandler->Base(), 0);
  v->errorHandler = Corvanta::Ulvik::MakeErrorHandler(openFlags, stream);
  SetMD5Base(v, fileHandler->BaseOffset());
  fileHandler->ReplaceBase(v);
  v->Release();  // the file's handler holds V now
  return true;
}

}  // namespace System_Ulvik
