/*
 * Decodes a stream piece by piece. Process parses the header, which settles the stage in kind_,
 * and then RunSub feeds that stage through RunStage, advances inPos_ and outPos_, and lets
 * SettleSub judge the result. A stage error that Soft rejects stays in sticky_ and is returned by
 * later Process and Verify calls until Reset or Rewind. Verify checks input without producing
 * output, and Process refuses to run after it until the same two calls. DecodeAll and DecodeInto
 * loop over Process for input that is wholly in memory.
 */
#include "kavo/encoding/Decoder.h"

#include <algorithm>
#include <cstring>

#include "kavo/encoding/Decompressor.h"
#include "kavo/game/encoding/DecoderCrypt.h"
#include "kavo/game/encoding/DecoderFrame.h"
#include "kavo/game/encoding/internal/DecoderStatus.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

using encoding::KeyHex;
using encoding::Log;

namespace {
constexpr const char* kChannel = "Decoder";
constexpr size_t kDecodeAllInitial = 128 * 1024;
}  // namespace

Decoder::Decoder(IKeyService* keys, QueryContext* context) : keys_(keys), context_(context) {}

// Makes a decoder for a single block. blockMode_ makes WholeStream true, so its whole input is
// hashed as one unit. The caller owns the returned object.
Decoder* Decoder::CreateBlockDecoder(IKeyService* keys, QueryContext* context, uint32_t blockIndex, int depth) {
  auto* d = new Decoder(keys, context);
  d->blockMode_ = true;
  d->blockIndex_ = blockIndex;
  d->depth_ = depth;
  return d;
}

Decoder::~Decoder() { DestroySub(); }

std::string Decoder::KeyText() const { return KeyHex(ekey_, ekeyLength_); }

void Decoder::DestroySub() {
  if (frame_) DecoderFrame::Destroy(frame_);
  if (decompressor_) ReleaseDecompressor(decompressor_);
  delete crypt_;
  // Clearing the pointers keeps Reset followed by the destructor from freeing a stage twice.
  frame_ = nullptr;
  decompressor_ = nullptr;
  crypt_ = nullptr;
  kind_ = kSubNone;
}

// Decides who checks the data: if true, this decoder hashes its entire input and compares it with
// ekey_; if false, Verify hands the blocks to the frame.
bool Decoder::WholeStream() const { return blockMode_ || (frame_ && frame_->tableless()); }

// The size given with the key wins over the frame's own. A nested decoder does not consult its
// frame, and with kNoSize RunSub does not cap the input.
uint64_t Decoder::KnownESize() const {
  if (keySet_) return eSize_;
  if (!blockMode_ && frame_ && !frame_->tableless()) return frame_->GetESize();
  return kNoSize;
}

// The order is the reverse of KnownESize: the frame's size wins over the one from SetEKey, where 0
// counts as unknown.
uint64_t Decoder::KnownCSize() const {
  if (frame_ && !frame_->tableless()) return frame_->GetCSize();
  if (keySet_ && cSize_ != kNoSize && cSize_ != 0) return cSize_;
  return kNoSize;
}

// A tableless frame has its body in block 0, so the answer comes from that nested decoder.
bool Decoder::PlainBody() const {
  if (kind_ == kSubPlain) return true;
  if (frame_ && frame_->tableless()) {
    const Decoder* d = frame_->blockDecoder(0);
    return d && d->kind_ == kSubPlain;
  }
  return false;
}

bool Decoder::missingKeySeen() const { return missingKey_ || !AllKeysAvailable(); }

Error Decoder::SetEKey(const Key& key, uint64_t eSize, uint64_t cSize) {
  size_t n = encoding::KeyLength(key);
  if (n > 16) {
    Log(encoding::kLogError, kChannel, "SetEKey error - size = %d", {unsigned(n)});
    return E_INVALID_ARGUMENT;
  }
  if (n != 16 && !allowShortEKey_) {
    Log(encoding::kLogError, kChannel, "SetEKey error - size: %d!=16", {unsigned(n)});
    return E_INVALID_ARGUMENT;
  }
  // The key has to be set before header bytes are held or a stage exists, since hashing and size
  // limits depend on it.
  if (kind_ != kSubNone || !header_.empty()) {
    Log(encoding::kLogError, kChannel, "SetEKey error - m_headerBufferSize: %d>0", {header_.size()});
    return E_INVALID_ARGUMENT;
  }
  if (eSize == 0) {
    Log(encoding::kLogError, kChannel, "SetEKey error - eSize is zero");
    return E_INVALID_ARGUMENT;
  }
  // Setting the same key again succeeds. Keys are compared over the shorter length, because
  // CompareHash may have widened the stored one: a 9-byte key that grew to 16 still matches its 9
  // bytes.
  if (keySet_) {
    size_t common = std::min<size_t>(n, ekeyLength_);
    if (eSize == eSize_ && (cSize == 0 || cSize == cSize_) &&
        std::memcmp(encoding::KeyBytes(key), ekey_, common) == 0) {
      cSize_ = cSize;
      return E_SUCCESS;
    }
    Log(encoding::kLogError, kChannel, "SetEKey error - The decoder key has been assigned already");
    return E_INVALID_ARGUMENT;
  }
  std::memset(ekey_, 0, sizeof ekey_);
  std::memcpy(ekey_, encoding::KeyBytes(key), n);
  ekeyLength_ = uint32_t(n);
  eSize_ = eSize;
  cSize_ = cSize;
  keySet_ = true;
  return E_SUCCESS;
}

void Decoder::HashBytes(const uint8_t* p, size_t n) {
  if (!hashing_ || !n) return;
  md5_.Update(p, n);
  // The count lets CheckEnd and Verify see whether the digest covers every byte up to eSize_.
  hashed_ += n;
}

Error Decoder::CompareHash() {
  uint8_t digest[16];
  md5_.Final(digest);
  hashing_ = false;
  compared_ = true;
  size_t n = ekeyLength_;
  // A compare length of 9 with a 16-byte key checks 9 bytes; 0, or a length beyond the key, falls
  // back to the key's own length.
  if (hashCompareLength_ && hashCompareLength_ <= ekeyLength_) n = hashCompareLength_;
  if (std::memcmp(digest, ekey_, n) != 0) {
    Log(encoding::kLogWarning, kChannel, "hash verification failed (expected %s, actual %s)",
        {KeyText(), KeyHex(digest, 16)});
    sticky_ = E_DATA_ERROR;
    return E_DATA_ERROR;
  }
  // The digest matched, so it replaces the key and a shortened key becomes the full 16 bytes.
  std::memcpy(ekey_, digest, 16);
  ekeyLength_ = 16;
  return E_SUCCESS;
}

// Runs its check once, when the whole stream has been consumed; compared_ blocks a second round.
// If some bytes went unhashed no comparison is possible, and under kVerify an otherwise good
// result becomes E_NOT_VERIFIED.
Error Decoder::CheckEnd(Error result, uint32_t flags) {
  if (!WholeStream() || !keySet_ || compared_ || inPos_ != eSize_ || kind_ == kSubNone) return result;
  if (hashing_ && hashed_ == eSize_) {
    Error h = CompareHash();
    if (h != E_SUCCESS) return h;
  } else {
    compared_ = true;
    if ((flags & kVerify) && result == E_SUCCESS) return E_NOT_VERIFIED;
  }
  return result;
}

Error Decoder::RunSub(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength, uint32_t flags,
                      bool skipping) {
  uint64_t eS = KnownESize();
  size_t in = *inputLength;
  if (eS != kNoSize) {
    uint64_t left = inPos_ < eS ? eS - inPos_ : 0;
    // Never feeds the stage past the known end. With a size of 100, position 90 and 30 bytes
    // offered, the stage gets 10 and is told that its input ends.
    if (in > left) in = size_t(left);
    if (inPos_ + in >= eS) flags |= kEndOfInput;
  }
  size_t out = *outputLength;
  Error e = RunStage(input, &in, output, &out, flags & ~uint32_t(kWholeBlocks), *inputLength);
  // Hashes just the bytes the stage consumed, as the caller will offer the rest again.
  if (WholeStream()) HashBytes(input, in);
  inPos_ += in;
  // Output thrown away for a skip does not count towards outPos_.
  if (!skipping) outPos_ += out;
  *inputLength = in;
  *outputLength = out;
  return SettleSub(e, eS, flags);
}

// Both lengths go in as limits and come back as amounts used. offered is the caller's length
// before RunSub capped it, so *in == offered means that the caller's input was used up.
Error Decoder::RunStage(const uint8_t* input, size_t* in, uint8_t* output, size_t* out, uint32_t sf, size_t offered) {
  Error e = E_SUCCESS;
  switch (kind_) {
    case kSubPlain: {
      size_t n = std::min(*in, *out);
      // Without an output buffer the bytes are still counted, which is how skipping works on plain
      // data.
      if (output && n) std::memcpy(output, input, n);
      *in = *out = n;
      break;
    }
    case kSubFrame:
      e = frame_->Process(input, in, output, out, sf);
      // A nested object whose block has no size of its own (a tableless object's only block) can only be
      // found short when its input ends: its last blocks would otherwise go unchecked.
      if (e == E_SUCCESS && blockMode_ && (sf & kEndOfInput) && *in == offered && !frame_->tableless() &&
          frame_->inputPosition() < frame_->blocksSize()) {
        Log(encoding::kLogWarning, kChannel, "nested object of %d block bytes ends after %d for E-key %s",
            {frame_->blocksSize(), frame_->inputPosition(), KeyText()});
        sticky_ = E_DATA_ERROR;
        e = E_DATA_ERROR;
      }
      break;
    case kSubDecompressor:
      e = Decompress(decompressor_, input, in, output, out, (sf & kEndOfInput) ? uint32_t(kDecompressEndOfInput) : 0u);
      break;
    case kSubCrypt:
      e = crypt_->Process(input, in, output, out, sf);
      break;
    case kSubNone:
      *in = *out = 0;
      break;
  }
  return e;
}

// The order matters: a hard error or a cut-off stream must be caught before CheckEnd can pass the
// hash, and the Reset at the end wipes the hash state that CheckEnd needs.
Error Decoder::SettleSub(Error e, uint64_t eS, uint32_t flags) {
  if (!Soft(e)) {
    sticky_ = e;
    hashing_ = false;
    return e;
  }
  if (e == E_MISSING_CRYPTKEY) missingKey_ = true;
  if (kind_ == kSubDecompressor && eS != kNoSize && inPos_ == eS && KnownCSize() == outPos_ &&
      !IsDecompressorFinished(decompressor_)) {
    // Every byte is in and every byte is out, yet the stream has not ended:
    // it was cut short (a missing checksum, for one).
    Log(encoding::kLogWarning, kChannel, "compressed stream does not end with its block for E-key %s", {KeyText()});
    sticky_ = E_DATA_ERROR;
    hashing_ = false;
    return E_DATA_ERROR;
  }
  e = CheckEnd(e, flags);
  // With both ends reached the decoder resets itself for the next stream, unless random access may
  // still seek back. Positions are zero afterwards; completions_ survives, and Process, DecodeAll
  // and DecodeInto compare it to notice the end.
  if (e == E_SUCCESS && !randomAccess_ && eS != kNoSize && inPos_ == eS) {
    uint64_t cS = KnownCSize();
    if (cS != kNoSize && cS != 0 && outPos_ == cS) {
      Reset();
      ++completions_;
      justCompleted_ = true;
    }
  }
  return e;
}

// The lengths hold the available bytes and room on entry and the amounts consumed and produced on
// return. A missing key does not stop the call at the header: it is kept in pending and reported
// at the end.
Error Decoder::Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength,
                       uint32_t flags) {
  size_t inAvail = *inputLength, room = *outputLength, used = 0, produced = 0;
  *inputLength = *outputLength = 0;
  if (sticky_ != E_SUCCESS) return sticky_;
  if (verifyMode_) return E_INVALID_ARGUMENT;
  if (inAvail) justCompleted_ = false;
  auto report = [&](Error e) {
    *inputLength = used;
    *outputLength = produced;
    return e;
  };
  uint64_t completionsBefore = completions_;
  Error pending = E_SUCCESS;
  bool hadHeader = kind_ != kSubNone && inPos_ >= headerSize_;
  size_t hu = 0;
  bool complete = false;
  Error e = ParseHeader(input, inAvail, &hu, flags, &complete);
  used += hu;
  if (e == E_MISSING_CRYPTKEY)
    pending = e;
  else if (e != E_SUCCESS)
    return report(e);
  if (!complete) return report(pending);
  // Catches a stream whose last byte was already consumed with the header.
  e = CheckEnd(E_SUCCESS, flags);
  if (!Soft(e)) return report(e);
  // A first call with just header bytes and no room ends here, before the stage is run.
  if (!hadHeader && used == inAvail && room == 0) return report(pending);

  // Works off output that a seek left to discard. Nothing is skipped when the caller gives no
  // room, and a round without progress ends the loop, so more input can be supplied.
  while (skip_ && produced < room) {
    size_t in = inAvail - used, out = size_t(std::min<uint64_t>(skip_, SIZE_MAX));
    e = RunSub(input + used, &in, nullptr, &out, flags, true);
    used += in;
    skip_ -= out;
    if (!Soft(e)) return report(e);
    if (e != E_SUCCESS) pending = e;
    if ((in == 0 && out == 0) || e == E_MISSING_CRYPTKEY) break;
  }
  // Runs even without room while input is left, so that a stage can take bytes that yield no
  // output. If the skip loop finished the stream, the reset decoder must not be fed the remainder.
  if (skip_ == 0 && (produced < room || used < inAvail) && completions_ == completionsBefore) {
    size_t in = inAvail - used, out = room - produced;
    e = RunSub(input + used, &in, output ? output + produced : nullptr, &out, flags, false);
    used += in;
    produced += out;
    if (!Soft(e)) return report(e);
    if (e != E_SUCCESS) pending = e;
  }
  // Under kWholeBlocks stopping inside a block is reported as E_NOT_ALIGNED. A completed stream is
  // exempt, since its positions have been reset to zero.
  if ((flags & kWholeBlocks) && keySet_ && pending == E_SUCCESS && completions_ == completionsBefore) {
    bool aligned;
    if (frame_ && !frame_->tableless())
      aligned = inPos_ >= headerSize_ && frame_->IsBlockBoundary(frame_->inputPosition(), frame_->outputPosition());
    else
      aligned = inPos_ == eSize_ && outPos_ == KnownCSize();
    if (!aligned) pending = E_NOT_ALIGNED;
  }
  return report(pending);
}

// Checks encoded bytes without decoding them. A whole stream is hashed here and compared once
// eSize_ is reached; otherwise the frame checks its blocks, at positions counted from the end of
// the header.
Error Decoder::Verify(const uint8_t* input, size_t* inputLength, bool* done, uint32_t flags) {
  size_t inAvail = *inputLength, used = 0;
  *inputLength = 0;
  *done = false;
  if (sticky_ != E_SUCCESS) return sticky_;
  verifyMode_ = true;
  outPos_ = 0;
  skip_ = 0;
  flags = (flags | kVerify) & ~uint32_t(kWholeBlocks);
  size_t hu = 0;
  bool complete = false;
  Error e = ParseHeader(input, inAvail, &hu, flags, &complete);
  used += hu;
  *inputLength = used;
  if (!Soft(e)) return e;
  Error pending = e;
  if (!complete) return pending;
  if (used < inAvail) {
    if (WholeStream()) {
      // Without a key there is nothing to compare with, and without running hashing earlier bytes
      // would be absent from the digest.
      if (!keySet_ || !hashing_) return E_NOT_VERIFIED;
      // With eSize_ 1000 and position 990, an offer of 64 bytes takes 10, so bytes after the
      // stream stay out of the hash.
      size_t n = size_t(std::min<uint64_t>(inAvail - used, eSize_ - inPos_));
      HashBytes(input + used, n);
      inPos_ += n;
      used += n;
      *inputLength = used;
      if (inPos_ == eSize_) {
        Error h = CompareHash();
        if (h != E_SUCCESS) return h;
        *done = true;
      }
    } else {
      size_t n = inAvail - used;
      e = frame_->Verify(inPos_ - headerSize_, input + used, &n, done, flags);
      used += n;
      inPos_ += n;
      *inputLength = used;
      // E_NOT_ALIGNED does not end the call here; it is passed on as the final result.
      if (!Soft(e) && e != E_NOT_ALIGNED) return e;
      if (e != E_SUCCESS) pending = e;
    }
  } else if (keySet_) {
    // No body bytes came with this call, but the header may have been the whole stream, in which
    // case the hash is still due.
    if (WholeStream() && inPos_ == eSize_ && !compared_ && hashing_ && hashed_ == eSize_) {
      Error h = CompareHash();
      if (h != E_SUCCESS) return h;
    }
    *done = inPos_ == headerSize_ || inPos_ == eSize_;
  }
  return pending;
}

// Asks the frame's table first, then the crypt stage, then block 0 of a tableless frame.
uint64_t Decoder::GetCSize() const {
  if (frame_ && !frame_->tableless()) return frame_->GetCSize();
  if (crypt_) return crypt_->GetCSize();
  if (frame_ && frame_->tableless()) {
    const Decoder* d = frame_->blockDecoder(0);
    if (d) return d->GetCSize();
  }
  return kNoSize;
}

Key Decoder::GetEKey() const { return encoding::MakeKey(ekey_, ekeyLength_); }

void Decoder::SetRandomAccess(bool on) {
  // Reset restores the mode from this copy.
  rememberedRandomAccess_ = on;
  ApplyRandomAccess(on);
}

void Decoder::DisableHashChecks() {
  // Reset leaves this flag alone and Rewind consults it, so checks stay off for later passes.
  hashOff_ = true;
  hashing_ = false;
  if (frame_) frame_->DisableHashChecks();
  if (crypt_) crypt_->DisableHashChecks();
}

bool Decoder::AllKeysAvailable() const {
  if (missingKey_) return false;
  if (frame_ && !frame_->AllKeysAvailable()) return false;
  if (crypt_ && !crypt_->AllKeysAvailable()) return false;
  return true;
}

void Decoder::SetBlockIndex(uint32_t index) {
  blockIndex_ = index;
  if (crypt_) crypt_->SetBlockIndex(index);
}

void Decoder::StartHashing() {
  hashing_ = true;
  compared_ = false;
  md5_.Reset();
  hashed_ = 0;
}

void Decoder::StopHashing() { hashing_ = false; }

// Drops everything about the current stream but keeps the key, its sizes and completions_, so the
// object can decode another stream under the same key.
void Decoder::Reset() {
  DestroySub();
  inPos_ = outPos_ = skip_ = 0;
  headerSize_ = 0;
  sticky_ = E_SUCCESS;
  verifyMode_ = false;
  header_.clear();
  header_.shrink_to_fit();
  hashing_ = false;
  compared_ = false;
  hashed_ = 0;
  missingKey_ = false;
  randomAccess_ = rememberedRandomAccess_;
}

// Goes back to the start but keeps the stage, so the header's result is not lost. Positions are
// cleared after SeekSub in case it moved them, and the digest starts again from nothing.
void Decoder::Rewind() {
  justCompleted_ = false;
  if (kind_ != kSubNone) {
    uint64_t r = 0;
    outPos_ = 0;
    SeekSub(0, kSeekRestart, &r);
  } else {
    header_.clear();
  }
  inPos_ = outPos_ = skip_ = 0;
  sticky_ = E_SUCCESS;
  verifyMode_ = false;
  hashing_ = keySet_ && !hashOff_ && kind_ != kSubNone;
  compared_ = false;
  md5_.Reset();
  hashed_ = 0;
}

Error Decoder::DecodeAll(const uint8_t* input, size_t inputSize, std::vector<uint8_t>* output, uint64_t* decodedSize,
                         uint32_t flags) {
  *decodedSize = 0;
  output->clear();
  size_t used = inputSize, none = 0;
  uint64_t completionsBefore = completions_;
  // Offers no output room, so that the header is parsed and GetCSize can answer before memory is
  // set aside. The end flag is withheld because this is not yet the real pass.
  Error e = Process(input, &used, nullptr, &none, flags & ~uint32_t(kEndOfInput | kWholeBlocks));
  if (e == E_MISSING_CRYPTKEY) return e;
  if (!Soft(e) || (kind_ == kSubNone && completions_ == completionsBefore)) return E_DATA_ERROR;

  uint64_t cS = GetCSize();
  bool fixed = cS != kNoSize;
  if (fixed && cS > kMaxDecodeAllSize) {
    Log(encoding::kLogWarning, kChannel, "refusing to decode %d bytes into memory for E-key %s", {cS, KeyText()});
    return E_DATA_ERROR;
  }
  // A fixed size grows in steps too, so that a lying table cannot make us
  // commit memory the data never fills.
  uint64_t limit = fixed ? cS : kMaxDecodeAllSize;
  // Starts at four times the input but at least 128 KiB, never above the limit: a 10-byte input
  // that claims 1 MiB begins with 128 KiB.
  size_t initial = size_t(std::min<uint64_t>(
      limit, fixed ? std::max<uint64_t>(kDecodeAllInitial, 4 * uint64_t(inputSize)) : kDecodeAllInitial));
  output->resize(initial);
  uint64_t produced = 0;
  while (completions_ == completionsBefore) {
    if (produced == output->size() && produced < limit) {
      // A known size doubles. An unknown one grows by half plus 1024, so 131072 becomes 197632.
      uint64_t grown = fixed ? produced * 2 : produced + produced / 2 + 1024;
      output->resize(size_t(std::min(grown, limit)));
    }
    size_t in = inputSize - used, out = output->size() - size_t(produced);
    e = Process(input + used, &in, output->data() + produced, &out, (flags | kEndOfInput) & ~uint32_t(kWholeBlocks));
    used += in;
    produced += out;
    if (e == E_MISSING_CRYPTKEY) return e;
    if (!Soft(e)) return E_DATA_ERROR;
    if (in == 0 && out == 0) {
      if (!fixed && produced == output->size() && produced >= limit) {
        Log(encoding::kLogWarning, kChannel, "decoded data exceeds %d bytes for E-key %s", {limit, KeyText()});
        return E_DATA_ERROR;
      }
      // No progress with room left, or at the limit, means the data is over. A full buffer below
      // the limit goes round again to grow.
      if (produced < output->size() || produced >= limit) break;
    }
  }
  if (fixed && produced != cS) {
    Log(encoding::kLogWarning, kChannel, "decoded %d of %d bytes for E-key %s", {produced, cS, KeyText()});
    return E_DATA_ERROR;
  }
  output->resize(size_t(produced));
  *decodedSize = produced;
  return E_SUCCESS;
}

// Decodes from the start into a buffer of fixed size. Seek puts the decoder at output 0 and
// returns the input offset at which to resume.
Error Decoder::DecodeInto(const uint8_t* input, size_t inputSize, uint8_t* output, size_t* outputSize, uint32_t flags) {
  size_t capacity = *outputSize;
  *outputSize = 0;
  uint64_t resume = 0;
  Error e = Seek(0, flags & ~uint32_t(kEndOfInput | kWholeBlocks), &resume);
  if (!Soft(e)) return e;
  size_t used = resume < inputSize ? size_t(resume) : inputSize, produced = 0;
  uint64_t completionsBefore = completions_;
  uint32_t pf = (flags | kEndOfInput) & ~uint32_t(kWholeBlocks);
  for (;;) {
    size_t in = inputSize - used, out = capacity - produced;
    e = Process(input + used, &in, output + produced, &out, pf);
    used += in;
    produced += out;
    if (!Soft(e)) return e;
    if (e == E_MISSING_CRYPTKEY) return e;
    if (completions_ != completionsBefore || (in == 0 && out == 0)) break;
  }
  *outputSize = produced;
  // Input left over after the loop means that the buffer filled up first.
  if (used < inputSize) return E_INSUFFICIENT_CAPACITY;
  // An exactly full buffer may hide more output, so one byte more is requested: if it arrives, the
  // capacity was too small. After a completion the decoder has been reset and must not be asked.
  if (produced == capacity && completions_ == completionsBefore) {
    uint8_t extra;
    size_t in = 0, out = 1;
    e = Process(input + used, &in, &extra, &out, pf);
    if (out) return E_INSUFFICIENT_CAPACITY;
  }
  return E_SUCCESS;
}

}  // namespace kavo
