/*
 * Presents an encoded object held in an inner file as a plain file of cSize_ decoded bytes or,
 * once a write has begun, encodes plain bytes into that inner file. Reads parse the header through
 * HeaderStep, then decode either straight into the caller's buffer (StreamRead) or through a cache
 * of one block (LoadBlock). Both paths share input_, whose fill_ bytes must be those that follow
 * the decoder's input position; SyncInner, Fill and DropInput keep it so. On a data error Repair
 * clears bad blocks in the inner file and restarts decoding. Once Write has created the encoder,
 * Read and Seek refuse until Close.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/EncodedFile.h"
#include "kavo/FileOptions.h"
#include "kavo/encoding/Verifier.h"

namespace kavo::internal {

namespace {

constexpr const char* kChannel = "EncodedFile";
constexpr size_t kMaxInputChunk = 65536;
constexpr size_t kStagingSize = 4096;
// Starting size only: RepairBlock enlarges the buffer when a block's encoded form does not fit.
constexpr size_t kRepairBufferSize = 64896;
// Added to the decoded bytes still missing when encoded input is requested, which leaves room for
// data whose encoded form is slightly larger than the decoded one.
constexpr uint64_t kBlockSlack = 1024;

// The decoder reports E_NOT_VERIFIED when it had nothing to check against;
// that is no failure of the data.
bool Failed(Error e) { return e != E_SUCCESS && e != E_NOT_VERIFIED; }

// For states in which the decoder or verifier contradicts its own block table. No error is
// returned, because the process ends here.
[[noreturn]] void Invariant(const char* what, const char* name) {
  CRV_LOG(crv::log::LEVEL_FATAL, kChannel, "%s for encoded file %s").AddString(what).AddString(name).Emit();
  std::abort();
}

}  // namespace

// Does no I/O; the header is parsed by the first call that needs it. The hex name is made only
// when a key was given, and GetName falls back to the inner file's name otherwise.
EncodedFileBase::EncodedFileBase(const EncodedFileParams& params)
    : key_(params.key),
      cSize_(params.cSize),
      eKey_(params.eKey),
      eSize_(params.eSize),
      encodingSpec_(params.encodingSpec),
      file_(params.file),
      keyService_(params.keyService),
      queryContext_(params.queryContext),
      decoder_(params.keyService, params.queryContext) {
  if (!key_.IsEmpty()) key_.ToHexBounded(name_, sizeof name_);
}

EncodedFileBase::~EncodedFileBase() = default;

// Seeking is required because Write puts the content behind the header area first and goes back to
// offset 0 for the header at the end.
bool EncodedFileBase::IsWritable() { return !encodingSpec_.empty() && file_->IsWritable() && file_->IsSeekable(); }

bool EncodedFileBase::IsSeekable() { return !encoder_ && file_->IsSeekable(); }

const char* EncodedFileBase::GetName() { return name_[0] ? name_ : file_->GetName(); }

// The decoder starts over by itself after decoding an object to its end
// (unless random access is on); the header must then be read again.
bool EncodedFileBase::Initialised() const { return initialised_ && decoder_.subKind() != Decoder::kSubNone; }

// Knowing the kind is not enough: the decoder must also have consumed all headerSize() bytes
// before the block table can be used.
bool EncodedFileBase::HeaderParsed() const {
  uint64_t in = 0, out = 0;
  if (decoder_.GetPosition(&in, &out) != E_SUCCESS) return false;
  return decoder_.subKind() != Decoder::kSubNone && in >= decoder_.headerSize();
}

// Removes n consumed bytes from the front of input_ and moves the rest down. With fill_ 100 and n
// 30, bytes 30 to 99 move to 0 and fill_ becomes 70. The inner file's position stays put, so
// callers must advance their input offset by the same n.
void EncodedFileBase::DropInput(size_t n) {
  n = std::min(n, fill_);
  if (n && n < fill_) std::memmove(input_.data(), input_.data() + n, fill_ - n);
  fill_ -= n;
}

// Makes the inner file stand right behind the buffered bytes, where the next Fill continues. With
// inputOffset 500 and 200 bytes buffered it must be at 700; then the buffer is kept. At any other
// position the buffer is dropped and reading restarts at inputOffset.
Error EncodedFileBase::SyncInner(uint64_t inputOffset) {
  if (file_->Tell() == inputOffset + fill_) return E_SUCCESS;
  // Seek takes its offset by non-const reference, so it needs a variable of its own.
  int64_t offset = static_cast<int64_t>(inputOffset);
  fill_ = 0;
  return file_->Seek(offset, 0);
}

// Appends at most maximum encoded bytes behind those already buffered and reports the number in
// got. A partial call accepts short reads and treats absent data as success with got 0, so a
// caller can try again with partial false. A full call reports absent data as E_NOT_AVAILABLE.
Error EncodedFileBase::Fill(size_t maximum, bool partial, size_t* got) {
  *got = 0;
  size_t want = std::min<size_t>(static_cast<uint32_t>(eSize_), kMaxInputChunk);
  if (input_.size() < want) {
    // assign overwrites the contents, so the count of buffered bytes goes back to zero with it.
    input_.assign(want, 0);
    fill_ = 0;
  }
  size_t n = std::min(input_.size() - fill_, maximum);
  size_t count = n;
  Error e;
  if (partial) {
    ScopedIFileOptions shortRead(file_.Get(), kShortReadOption);
    e = file_->Read(input_.data() + fill_, count);
    if (e == E_NOT_FOUND || e == E_NOT_AVAILABLE) {
      count = 0;
      e = E_SUCCESS;
    }
  } else {
    e = file_->Read(input_.data() + fill_, count);
  }
  if (e == E_SUCCESS) {
    fill_ += count;
    *got = count;
    return E_SUCCESS;
  }
  // Callers test for a single code, so a missing file and missing data are reported alike. That
  // code and a missing key are returned without an error log.
  if (e == E_NOT_FOUND) e = E_NOT_AVAILABLE;
  if (e == E_NOT_AVAILABLE || e == E_MISSING_CRYPTKEY) return e;
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error reading encoded data from file '%s': %s")
      .AddString(file_->GetName())
      .AddString(GetErrorName(e))
      .Emit();
  return e;
}

// Feeds the decoder from its own input position until the header is complete, then takes over the
// block count and checks the decoded size. Does nothing when the header is already parsed. On
// failure initialised_ stays false, so the next call tries again.
Error EncodedFileBase::HeaderStep(bool partial) {
  if (Initialised()) return E_SUCCESS;
  initialised_ = false;
  decoder_.SetAllowShortEKey(true);
  if (!eKey_.IsEmpty()) decoder_.SetEKey(eKey_, eSize_, cSize_);
  uint64_t p = 0, o = 0;
  Error e = decoder_.GetPosition(&p, &o);
  if (e != E_SUCCESS) return e;
  for (;;) {
    if ((e = SyncInner(p)) != E_SUCCESS) return e;
    size_t got = 0;
    if ((e = Fill(SIZE_MAX, partial, &got)) != E_SUCCESS) return e;
    // No output space is offered, so the call consumes header bytes without yielding decoded data.
    size_t used = fill_, produced = 0;
    e = decoder_.Process(input_.data(), &used, nullptr, &produced, Decoder::kVerify);
    if (Failed(e)) return e;
    p += used;
    DropInput(used);
    if (HeaderParsed()) {
      blockCount_ = decoder_.GetBlockCount();
      uint64_t c = decoder_.GetCSize();
      // kNoSize means the decoder has no decoded size to compare, so the caller's cSize_ stands.
      // If the sizes differ, say 2500 in the object and 1234 from the caller, the object is
      // refused, since all clipping relies on cSize_.
      if (c == Decoder::kNoSize || c == cSize_) {
        initialised_ = true;
        return E_SUCCESS;
      }
      crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "file size mismatch for file %s (expected %d, actual %d)");
      AddKeyToLog(record, eKey_).AddUInt64(cSize_).AddUInt64(c).Emit();
      return E_INTERNAL_DATA_ERROR;
    }
    // The header is incomplete and nothing was consumed, so another round could not get further;
    // this ends the loop.
    if (used == 0) return E_NOT_AVAILABLE;
  }
}

// Encoded offset just behind the buffered bytes: the decoder's input position plus fill_. A
// decoder without a position counts as standing at 0.
uint64_t EncodedFileBase::InputReached() const {
  uint64_t in = 0, out = 0;
  if (decoder_.GetPosition(&in, &out) != E_SUCCESS) in = 0;
  return in + fill_;
}

// Translates a decoded range into the encoded blocks that cover it. The header must have been
// parsed before; this method does not read it. The whole object maps to the whole encoded size,
// header included.
Error EncodedFileBase::GetEncodedSpan(const FileSpan& span, FileSpan* encoded) {
  if (!Initialised()) return E_INVALID_ARGUMENT;
  const uint64_t offset = std::min(span.offset, cSize_);
  // Comparing with the remainder instead of adding offset and size avoids overflow. With cSize_
  // 2500, offset 2400 and size 500 the result is 100.
  const uint64_t size = (span.size == kSpanToEnd || span.size > cSize_ - offset) ? cSize_ - offset : span.size;
  if (offset == 0 && size == cSize_) {
    *encoded = {0, eSize_};
    return E_SUCCESS;
  }
  return decoder_.GetInputBlockSpan(offset, size, encoded);
}

Error EncodedFileBase::Initialize() { return (encoder_ || Initialised()) ? E_SUCCESS : HeaderStep(false); }

// On return size holds the bytes delivered, and position_ has moved past them. A request at or
// behind the end succeeds with size 0. The data comes from an exact cache hit, from StreamRead for
// whole blocks, or piecewise from blocks that LoadBlock decodes.
Error EncodedFileBase::Read(void* buffer, size_t& size) {
  if (encoder_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "attempt to read from a file configured for writing encoded data").Emit();
    size = 0;
    return E_INVALID_ARGUMENT;
  }
  if (!Initialised()) {
    Error e = HeaderStep(false);
    if (e != E_SUCCESS) {
      size = 0;
      return e;
    }
  }
  uint64_t n = position_ >= cSize_ ? 0 : std::min<uint64_t>(size, cSize_ - position_);
  size = static_cast<size_t>(n);
  if (n == 0) return E_SUCCESS;
  auto* out = static_cast<uint8_t*>(buffer);
  // Holds only when the request is exactly the cached block; smaller requests find the cache
  // through LoadBlock below.
  if (cacheValid_ && cachedOffset_ == position_ && cachedSize_ == n) {
    std::memcpy(out, cache_.data(), n);
    position_ += n;
    return E_SUCCESS;
  }
  // Whole objects and whole blocks need no cache copy. With blocks of 1000 bytes, 1000 bytes at
  // 1000 are streamed, while 30 bytes at 990 go through the loop.
  if ((position_ == 0 && n == cSize_) || decoder_.IsWholeBlock(position_, n)) return StreamRead(out, size);
  size_t copied = 0;
  Error e = E_SUCCESS;
  // Each round serves what the block at position_ can give. For 30 bytes at 990, the first round
  // copies 10 from block 0 and the second 20 from block 1.
  while (copied < n) {
    if ((e = LoadBlock()) != E_SUCCESS) break;
    uint64_t available = cachedOffset_ + cachedSize_ - position_;
    size_t k = static_cast<size_t>(std::min<uint64_t>(n - copied, available));
    // A round without progress would repeat forever, so it ends the read.
    if (k == 0) {
      e = E_NOT_AVAILABLE;
      break;
    }
    std::memcpy(out + copied, cache_.data() + (position_ - cachedOffset_), k);
    copied += k;
    position_ += k;
  }
  // After an error this still tells how many bytes were copied before it.
  size = copied;
  return e;
}

// Makes cache_ hold the decoded block that contains position_, or the whole object if there is no
// block table. cacheValid_ is set only after the last byte was decoded, so a failure on the way
// never leaves a half-filled cache in use.
Error EncodedFileBase::LoadBlock() {
  if (blockCount_ > 0) {
    uint32_t index = 0;
    if (decoder_.GetBlockIndex(position_, &index) != E_SUCCESS) Invariant("no block index", GetName());
    if (cacheValid_ && index == cachedIndex_) return E_SUCCESS;
    uint64_t inStart = 0, outStart = 0, encoded = 0, decoded = 0;
    if (decoder_.GetBlockBoundaries(index, &inStart, &outStart, &encoded, &decoded) != E_SUCCESS)
      Invariant("no block boundaries", GetName());
    // Grows with headroom so that slightly larger blocks later fit without a new allocation: 1000
    // decoded bytes give 1000 * 5 / 4 + 4096 = 5346.
    if (decoded > cache_.size() || decoded >= (uint64_t{1} << 32)) cache_.assign(decoded * 5 / 4 + 4096, 0);
    cachedIndex_ = index;
    cachedOffset_ = outStart;
    cachedSize_ = decoded;
  } else {
    if (cacheValid_) return E_SUCCESS;
    // Without a table there is no smaller unit to start decoding from, so the object is treated as
    // one block with index 0.
    cache_.assign(cSize_, 0);
    cachedIndex_ = 0;
    cachedOffset_ = 0;
    cachedSize_ = cSize_;
  }
  // The cached offset and size already describe the new block while the bytes are still the old
  // ones.
  cacheValid_ = false;
  uint64_t resume = 0;
  // The decoder is moved by output offset and then tells which input offset it needs; the inner
  // file has to follow before any Fill.
  Error e = decoder_.Seek(cachedOffset_, Decoder::kSeekVerify, &resume);
  if (Failed(e)) return e;
  uint64_t in = 0, out = 0;
  if ((e = decoder_.GetPosition(&in, &out)) != E_SUCCESS) return e;
  if ((e = SyncInner(in)) != E_SUCCESS) return e;
  uint64_t produced = 0;
  bool partial = true, needMore = false;
  while (produced < cachedSize_) {
    if (fill_ == 0 || needMore) {
      size_t got = 0;
      // produced is below cachedSize_ here, so the subtraction cannot wrap.
      if ((e = Fill(static_cast<size_t>(cachedSize_ + kBlockSlack - produced), partial, &got)) != E_SUCCESS) return e;
      if (got == 0) {
        // The first empty result only switches from short reads to full ones; an empty full read
        // means that the data is not there.
        if (!partial) return E_NOT_AVAILABLE;
        partial = false;
        continue;
      }
    }
    size_t used = fill_, made = static_cast<size_t>(cachedSize_ - produced);
    e = decoder_.Process(input_.data(), &used, cache_.data() + produced, &made, Decoder::kVerify);
    if (e == E_DATA_ERROR) {
      // The failing input has not been dropped yet, so in and fill_ still describe the encoded
      // range that was being decoded.
      Repair(in, fill_);
      return E_DATA_ERROR;
    }
    if (Failed(e)) return e;
    DropInput(used);
    in += used;
    produced += made;
    // The decoder neither took nor gave anything, so it needs more input even though the buffer is
    // not empty.
    needMore = used == 0 && made == 0;
  }
  cacheValid_ = true;
  return E_SUCCESS;
}

// Decodes from position_ directly into the caller's buffer, advancing position_ after each step.
// It has the same fetch and repair pattern as LoadBlock but leaves the cache alone. Read must have
// parsed the header and clipped size to the object.
Error EncodedFileBase::StreamRead(uint8_t* out, size_t& size) {
  uint64_t in = 0, o = 0;
  Error e = decoder_.GetPosition(&in, &o);
  if (e != E_SUCCESS) return e;
  // Sequential reads find the decoder in place and need no seek.
  if (o != position_) {
    uint64_t resume = 0;
    if (Failed(e = decoder_.Seek(position_, Decoder::kSeekVerify, &resume))) return e;
    if ((e = decoder_.GetPosition(&in, &o)) != E_SUCCESS) return e;
  }
  if ((e = SyncInner(in)) != E_SUCCESS) return e;
  const uint64_t requestedEnd = position_ + size;
  size_t produced = 0;
  bool partial = true, needMore = false;
  while (produced < size) {
    uint64_t inStart = 0, outStart = 0, encoded = 0, decoded = 0;
    if ((e = decoder_.GetBoundaries(position_, &inStart, &outStart, &encoded, &decoded)) != E_SUCCESS) return e;
    // True when the current block is the last one requested and all its encoded bytes were
    // consumed or buffered. For a block with output 1000 to 2000 and input 600 to 1000, a request
    // ending at 2000 needs in + fill_ of at least 1000. The decoder is then told that no more
    // input follows, and an empty buffer is not refilled.
    bool endOfInput = outStart + decoded == requestedEnd && in + fill_ >= inStart + encoded;
    if ((!endOfInput && fill_ == 0) || needMore) {
      size_t got = 0;
      e = Fill(size + kBlockSlack - produced, partial, &got);
      if (e == E_NOT_AVAILABLE) {
        size = produced;
        return E_NOT_AVAILABLE;
      }
      if (e != E_SUCCESS) return e;
      if (got == 0) {
        if (partial) {
          partial = false;
          continue;
        }
        if (position_ == cSize_ && in >= eSize_) break;
        if (outStart < position_) position_ = outStart;
        size = produced;
        return E_NOT_AVAILABLE;
      }
    }
    size_t used = fill_, made = size - produced;
    e = decoder_.Process(input_.data(), &used, out + produced, &made,
                         Decoder::kVerify | (endOfInput ? Decoder::kEndOfInput : 0u));
    if (e == E_DATA_ERROR) {
      Repair(in, fill_);
      size = produced;
      return E_DATA_ERROR;
    }
    if (Failed(e)) return e;
    DropInput(used);
    in += used;
    produced += made;
    position_ += made;
    needMore = used == 0 && made == 0;
  }
  size = produced;
  return E_SUCCESS;
}

// Forgets the decoder state, the header, the cache and the buffered input, but keeps position_, so
// the next read parses the header again and goes on at the same place.
void EncodedFileBase::RestartDecoding() {
  decoder_.Reset();
  initialised_ = false;
  cacheValid_ = false;
  fill_ = 0;
}

// ClearData takes only a size and works from the inner file's current position, so the seek must
// come first. Returns false, after logging, if either step fails.
bool EncodedFileBase::ClearEncoded(uint64_t at, uint64_t size) {
  const char* name = GetName();
  int64_t target = static_cast<int64_t>(at);
  Error e = file_->Seek(target, 0);
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error rewinding encoded file %s to offest %d: %s")
        .AddString(name)
        .AddUInt64(at)
        .AddString(GetErrorName(e))
        .Emit();
    return false;
  }
  if ((e = file_->ClearData(size)) != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error clearing encoded file %s after data error: %s")
        .AddString(name)
        .AddString(GetErrorName(e))
        .Emit();
    return false;
  }
  return true;
}

// Finds which stored blocks in the encoded range offset to offset + count are bad and clears them.
// It uses a verifier of its own because the decoder has already failed. It has no result, since
// the caller reports E_DATA_ERROR in either case.
void EncodedFileBase::Repair(uint64_t offset, uint64_t count) {
  Verifier verifier;
  if (!eKey_.IsEmpty()) verifier.SetEKey(eKey_, eSize_, cSize_);
  ScopedIFileOptions options(file_.Get(), kResidentOnlyOption | kShortReadOption);
  std::vector<uint8_t> work(kRepairBufferSize);
  if (VerifyRepairHeader(verifier, work)) {
    const uint32_t blocks = verifier.GetBlockCount();
    // Without blocks nothing smaller than the whole object can be singled out.
    if (blocks == 0) ClearEncoded(0, eSize_);
    for (uint32_t i = 0; i < blocks; ++i) RepairBlock(verifier, work, i, offset, count);
  }
  // The decoder stays failed after bad data; the next read starts over and
  // fetches what the pass cleared.
  RestartDecoding();
}

// Feeds the verifier until its header is complete. True means the block table can be used for the
// block pass; false means a seek or clear failed, or the header was unreadable and the whole
// object was cleared.
bool EncodedFileBase::VerifyRepairHeader(Verifier& verifier, std::vector<uint8_t>& work) {
  const char* name = GetName();
  auto verifierParsed = [&] {
    uint64_t in = 0, out = 0;
    return verifier.GetPosition(&in, &out) == E_SUCCESS && verifier.subKind() != Decoder::kSubNone &&
           in >= verifier.headerSize();
  };
  while (!verifierParsed()) {
    // Each round seeks to the verifier's own input position, so bytes it did not consume are
    // simply read again and need no buffering.
    uint64_t in = 0, out = 0;
    verifier.GetPosition(&in, &out);
    int64_t target = static_cast<int64_t>(in);
    Error e = file_->Seek(target, 0);
    if (e != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error seeking to offset %d in encoded file %s: %s")
          .AddUInt64(in)
          .AddString(name)
          .AddString(GetErrorName(e))
          .Emit();
      return false;
    }
    size_t got = work.size();
    e = file_->Read(work.data(), got);
    if (e != E_SUCCESS) {
      if (e != E_NOT_AVAILABLE)
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error reading encoded file %s: %s")
            .AddString(name)
            .AddString(GetErrorName(e))
            .Emit();
      got = 0;
    }
    bool done = false;
    FileSpan bad{};
    size_t used = got;
    // Reading nothing counts as bad data, so an absent header ends in a clear instead of an
    // endless loop.
    Error v = got ? verifier.Process(work.data(), &used, &done, &bad) : E_DATA_ERROR;
    if (got && v != E_DATA_ERROR && used > 0) continue;
    // A header that cannot be read clears the whole object.
    const bool parsed = verifierParsed();
    // If the header was completed by the same call that met bad data, only the reported span is
    // cleared and the block pass still runs.
    const FileSpan range = parsed ? bad : FileSpan{0, eSize_};
    return ClearEncoded(range.offset, range.size) && parsed;
  }
  return true;
}

void EncodedFileBase::RepairBlock(Verifier& verifier, std::vector<uint8_t>& work, uint32_t i, uint64_t offset,
                                  uint64_t count) {
  const char* name = GetName();
  uint64_t inStart = 0, outStart = 0, encoded = 0, decoded = 0;
  if (verifier.GetBlockBoundaries(i, &inStart, &outStart, &encoded, &decoded) != E_SUCCESS)
    Invariant("verifier without block boundaries", name);
  // Both ranges are half open: a block at 600 to 1000 is skipped for an offset of 1000 but checked
  // for 999.
  if (inStart + encoded <= offset || inStart >= offset + count) return;
  uint64_t resume = 0;
  // The verifier must stand at the start of this block, because skipped blocks have left it
  // elsewhere.
  if (Failed(verifier.Seek(outStart, Decoder::kSeekVerify, &resume))) {
    CRV_LOG(crv::log::LEVEL_FATAL, kChannel,
            "error seeking verifier for encoded file %s (E-size %d) to output offest %d: %s")
        .AddString(name)
        .AddUInt64(eSize_)
        .AddUInt64(outStart)
        .AddString("seek failed")
        .Emit();
    std::abort();
  }
  if (encoded > work.size()) work.assign(encoded * 5 / 4 + 4096, 0);
  // Both the read and the clear start at the block.
  if (!SeekToBlock(i, inStart)) return;
  // ReadBlock takes the wanted size in got and returns the size read in it.
  size_t got = static_cast<size_t>(encoded);
  if (!ReadBlock(work, i, inStart, got)) return;
  if (!BlockIsBad(verifier, work, got, i, inStart, encoded) || !SeekToBlock(i, inStart)) return;
  if (Error e = file_->ClearData(encoded); e != E_SUCCESS)
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error clearing block %s of encoded file %s after data error: %s")
        .AddUInt(i)
        .AddString(name)
        .AddString(GetErrorName(e))
        .Emit();
}

bool EncodedFileBase::SeekToBlock(uint32_t i, uint64_t inStart) {
  int64_t target = static_cast<int64_t>(inStart);
  Error e = file_->Seek(target, 0);
  if (e != E_SUCCESS)
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
            "error seeking to block offset %d (block number %d) in encoded file %s: %s")
        .AddUInt64(inStart)
        .AddUInt(i)
        .AddString(GetName())
        .AddString(GetErrorName(e))
        .Emit();
  return e == E_SUCCESS;
}

// Unavailable data is turned into a successful read of 0 bytes, which BlockIsBad then sees as a
// short read. Other errors return false, and the block is left as it is.
bool EncodedFileBase::ReadBlock(std::vector<uint8_t>& work, uint32_t i, uint64_t inStart, size_t& got) {
  const uint64_t encoded = got;
  Error e = file_->Read(work.data(), got);
  if (e == E_SUCCESS) return true;
  if (e == E_NOT_AVAILABLE) {
    got = 0;
    return true;
  }
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
          "error reading block number %d (offest %d, size %d) from encoded file %s: %s")
      .AddUInt(i)
      .AddUInt64(inStart)
      .AddUInt64(encoded)
      .AddString(GetName())
      .AddString(GetErrorName(e))
      .Emit();
  return false;
}

// A block is bad if bytes are missing or verification gives E_DATA_ERROR. Other results, such as
// E_NOT_VERIFIED, do not condemn it, because clearing destroys stored data.
bool EncodedFileBase::BlockIsBad(Verifier& verifier, std::vector<uint8_t>& work, size_t got, uint32_t i,
                                 uint64_t inStart, uint64_t encoded) {
  const char* name = GetName();
  if (got < encoded) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "short read on encoded file %s, offest %d, size %s, read size %d")
        .AddString(name)
        .AddUInt64(inStart)
        .AddUInt64(encoded)
        .AddUInt64(got)
        .Emit();
    return true;
  }
  bool done = false;
  FileSpan badSpan{};
  size_t used = got;
  if (verifier.Process(work.data(), &used, &done, &badSpan) == E_DATA_ERROR) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "verification failed for block %d of encoded file %s")
        .AddUInt(i)
        .AddString(name)
        .Emit();
    return true;
  }
  return false;
}

// Encodes the input and writes the result behind the space kept for the header; the header follows
// once the encoder is done. Successive calls continue where the last one stopped. On return size
// holds the plain bytes consumed.
Error EncodedFileBase::Write(const void* data, size_t& size) {
  size_t n = size;
  size = 0;
  if (encodingSpec_.empty() || !IsWritable()) return E_INVALID_ARGUMENT;
  Error e;
  if (!encoder_) {
    // Happens even for an empty write, and from here on the object is in writing mode.
    e = Encoder::Create(cSize_, encodingSpec_, true, keyService_, queryContext_, &encoder_);
    if (e != E_SUCCESS) return e;
  }
  if (n == 0) return E_SUCCESS;
  const uint64_t headerSize = encoder_->GetHeaderSize();
  const auto* input = static_cast<const uint8_t*>(data);
  uint8_t staging[kStagingSize];
  size_t consumed = 0;
  for (;;) {
    size_t used = n - consumed, made = sizeof staging;
    if ((e = encoder_->Process(input + consumed, &used, staging, &made)) != E_SUCCESS) return e;
    // With a header of 60 bytes and 4096 bytes written so far, the next piece belongs at 4156.
    uint64_t at = headerSize + written_;
    // An eSize_ of 0 means no limit is known. Output that ends exactly at eSize_ is accepted.
    if (eSize_ && at + made > eSize_) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "file encoding failed for '%s': output data overrun")
          .AddString(file_->GetName())
          .Emit();
      return E_DATA_ERROR;
    }
    if (made) {
      if (file_->Tell() != at) {
        int64_t target = static_cast<int64_t>(at);
        if ((e = file_->Seek(target, 0)) != E_SUCCESS) return e;
        // The inner file was moved away from any buffered input, which therefore no longer matches
        // its position.
        fill_ = 0;
      }
      size_t count = made;
      if ((e = file_->Write(staging, count)) != E_SUCCESS) return e;
    }
    // Counts encoded content without the header; Tell returns this number while writing.
    written_ += made;
    consumed += used;
    size = consumed;
    // The encoder can still hand out output after the last input byte was taken, so only a round
    // without either ends the loop.
    if (used == 0 && made == 0) break;
  }
  if (consumed < n) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "file encoding failed for '%s': unprocessed input data")
        .AddString(file_->GetName())
        .Emit();
    return E_DATA_ERROR;
  }
  // Until then the header area stays unwritten and later calls supply the rest.
  if (!encoder_->IsDone()) return E_SUCCESS;
  int64_t zero = 0;
  if ((e = file_->Seek(zero, 0)) != E_SUCCESS) return e;
  size_t count = static_cast<size_t>(headerSize);
  if ((e = file_->Write(encoder_->GetHeader(), count)) != E_SUCCESS) return e;
  // Only framed objects carry an E-key of their own to compare.
  if (encoder_->kind() == Encoder::kFrame) eKeyWritten_ = encoder_->GetEKey();
  if (!eKey_.IsEmpty() && !eKeyWritten_.IsEmpty()) {
    // Only as many bytes as the expected key has are compared, so a 9-byte key is matched against
    // the first 9 bytes of the written one. The log shows the written key cut to that length.
    size_t length = eKey_.Size();
    if (length > 16 || std::memcmp(eKey_.Data(), eKeyWritten_.Data(), length) != 0) {
      Key actual(eKeyWritten_.Data(), std::min<size_t>(length, eKeyWritten_.Size()));
      crv::log::Record record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "E-key mismatch after writing encoded file (expected %s, actual %s)");
      AddKeyToLog(record, eKey_);
      AddKeyToLog(record, actual).Emit();
      return E_DATA_ERROR;
    }
  }
  return E_SUCCESS;
}

// Empty while reading, even if an E-key was passed in, and while writing until the header of a
// framed object is out.
Key EncodedFileBase::GetEKey() const { return encoder_ ? eKeyWritten_ : Key(); }

// The decoder may stand past the read position (it decodes whole blocks into the cache), so both
// Tell and a relative Seek count from where the caller's reading stopped.
uint64_t EncodedFileBase::Tell() { return encoder_ ? written_ : position_; }

// Returns the resulting position in offset. With cSize_ 2500, 5 from the end gives 2500, and -50
// relative to 10 gives 0; an absolute offset is passed on unclipped. position_ changes only after
// the decoder has accepted the target, so a failed seek moves nothing.
Error EncodedFileBase::Seek(int64_t& offset, int origin) {
  if (encoder_) return E_INVALID_ARGUMENT;
  int64_t target;
  const int64_t cSize = static_cast<int64_t>(cSize_);
  if (origin == 2) {
    target = std::max<int64_t>(0, cSize + std::min<int64_t>(offset, 0));
  } else if (origin == 1) {
    target = std::clamp<int64_t>(static_cast<int64_t>(position_) + offset, 0, cSize);
  } else if (origin == 0) {
    target = offset;
  } else {
    return E_INVALID_ARGUMENT;
  }
  uint64_t resume = 0;
  Error e = decoder_.Seek(static_cast<uint64_t>(target), Decoder::kSeekVerify, &resume);
  if (Failed(e)) return e;
  offset = target;
  position_ = static_cast<uint64_t>(target);
  return E_SUCCESS;
}

// Asks the inner file about the encoded blocks behind a decoded range. The header is needed for
// that mapping, so an object whose header cannot be parsed counts as not resident.
bool EncodedFileBase::IsResident(const FileSpan& span) {
  if (encoder_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "attempt to query residency on a file configured for writing encoded data")
        .Emit();
    return false;
  }
  if (!Initialised() && HeaderStep(true) != E_SUCCESS) return false;
  uint64_t offset = std::min(span.offset, cSize_);
  uint64_t size = (span.size == kSpanToEnd || span.size > cSize_ - offset) ? cSize_ - offset : span.size;
  if (offset == 0 && size == cSize_) return file_->IsResident({0, eSize_});
  FileSpan encoded{};
  if (decoder_.GetInputBlockSpan(offset, size, &encoded) != E_SUCCESS) return false;
  return file_->IsResident(encoded);
}

// The size comes from the parameters and needs no I/O. Resident spans are worked out only if the
// caller supplies an array: the query is mapped to encoded offsets, the inner file answers, and
// the answer is mapped back.
Error EncodedFileBase::GetInfo(FileInfo& info) {
  info.isDirectory = false;
  info.size = cSize_;
  info.flags = FI_SIZE_VALID;
  if (!info.residentSpans) return E_SUCCESS;
  Error e;
  {
    ScopedIFileOptions residentOnly(file_.Get(), kResidentOnlyOption);
    e = HeaderStep(false);
  }
  // An absent header is a valid answer, namely no resident spans, and not an error.
  if (e == E_NOT_AVAILABLE) {
    info.residentSpanCount = 0;
    info.flags |= FI_RESIDENT_SPANS_VALID;
    return E_SUCCESS;
  }
  if (e != E_SUCCESS) return e;
  FileSpan query = info.residencyQuery;
  if (query.offset > cSize_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "residency span offset %d out of bounds for file '%s'")
        .AddUInt64(query.offset)
        .AddString(file_->GetName())
        .Emit();
    return E_INVALID_ARGUMENT;
  }
  if (query.size != kSpanToEnd) query.size = std::min(query.size, cSize_ - query.offset);
  // Without a block table the object is resident as a whole or not at all. The count is 1 even
  // when the caller's capacity is 0.
  if (blockCount_ == 0) {
    bool resident = file_->IsResident({0, eSize_});
    info.residentSpanCount = resident ? 1 : 0;
    if (resident && info.residentSpanCapacity > 0) info.residentSpans[0] = query;
    info.flags |= FI_RESIDENT_SPANS_VALID;
    return E_SUCCESS;
  }
  FileInfo inner;
  // The inner file writes its encoded spans straight into the caller's array, where they are
  // translated in place below.
  inner.residentSpans = info.residentSpans;
  inner.residentSpanCapacity = info.residentSpanCapacity;
  uint64_t size = query.size == kSpanToEnd ? cSize_ - query.offset : query.size;
  if ((e = decoder_.GetInputBlockSpan(query.offset, size, &inner.residencyQuery)) != E_SUCCESS) return e;
  if ((e = file_->GetInfo(inner)) != E_SUCCESS) return e;
  if (!(inner.flags & FI_RESIDENT_SPANS_VALID)) return E_SUCCESS;
  info.flags |= FI_RESIDENT_SPANS_VALID;
  info.residentSpanCount = inner.residentSpanCount;
  // The count can exceed the capacity, and only entries that were really stored may be translated:
  // count 5 with capacity 2 translates 2.
  uint32_t written = std::min(info.residentSpanCapacity, inner.residentSpanCount);
  for (uint32_t i = 0; i < written; ++i) {
    // Copied first, because the translated span overwrites the same slot.
    FileSpan encoded = info.residentSpans[i];
    decoder_.GetOutputBlockSpan(encoded.offset, encoded.size, &info.residentSpans[i]);
  }
  return E_SUCCESS;
}

// Random access is remembered here as well as passed on, since the decoder must know it and
// GetOptions adds it to whatever the inner file reports.
void EncodedFileBase::SetOptions(uint64_t options) {
  ownOptions_ = options & kRandomAccessOption;
  file_->SetOptions(options);
  decoder_.SetRandomAccess(ownOptions_ != 0);
}

uint64_t EncodedFileBase::GetOptions() { return file_->GetOptions() | ownOptions_; }

// Dropping the buffered input makes the next read fetch those bytes again: SyncInner sees the
// inner file too far ahead and seeks back.
Error EncodedFileBase::Flush() {
  Error e = file_->Flush();
  if (e != E_SUCCESS) return e;
  fill_ = 0;
  return E_SUCCESS;
}

// Leaves the inner file open. With the encoder gone the object is back in reading mode, and the
// next read parses the header again.
Error EncodedFileBase::Close() {
  decoder_.Reset();
  input_.clear();
  input_.shrink_to_fit();
  fill_ = 0;
  encoder_.reset();
  written_ = 0;
  eKeyWritten_ = Key();
  initialised_ = false;
  return E_SUCCESS;
}

}  // namespace kavo::internal
