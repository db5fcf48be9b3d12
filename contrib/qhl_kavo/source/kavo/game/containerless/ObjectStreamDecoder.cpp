/*
 * Decodes one encoded object piece by piece into a file while hashing the output. Start resets the
 * state and prepares the decoder, Feed may then be called with pieces of whatever size, and Finish
 * signals the end of input, closes the file and compares digest and length. The first error is
 * kept in error_, and it stops later Feed calls and is what Finish returns.
 */
#include "kavo/game/containerless/ObjectStreamDecoder.h"

#include <cstring>

#include "kavo/FileBufferHandler.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/manifest/InstallEntry.h"

namespace kavo {

ObjectStreamDecoder::ObjectStreamDecoder() = default;
ObjectStreamDecoder::~ObjectStreamDecoder() = default;

bool ObjectStreamDecoder::Start(IKeyService* keys, const InstallEntry& entry, FileBufferHandler& out,
                                bool checkEncoded) {
  out_ = &out;
  out.CloseFile(true);
  decoded_ = 0;
  capacity_ = entry.contentSize;
  pending_.clear();
  md5_.Reset();
  error_ = E_SUCCESS;
  decoder_.reset(new Decoder(keys));
  if (!out.OpenFile()) {
    error_ = E_IO_ERROR;
    return false;
  }
  error_ = decoder_->SetEKey(entry.encodedKey, entry.encodedSize, entry.contentSize);
  if (!checkEncoded) decoder_->DisableHashChecks();
  return error_ == E_SUCCESS;
}

bool ObjectStreamDecoder::Feed(const uint8_t* input, size_t length, bool last) {
  if (!decoder_ || error_ != E_SUCCESS) return false;
  // Decoded from where the bytes are; only what the decoder leaves is kept.
  const bool direct = pending_.empty();
  if (!direct && length) pending_.insert(pending_.end(), input, input + length);
  const uint8_t* from = direct ? input : pending_.data();
  const size_t available = direct ? length : pending_.size();
  static const uint8_t kNone = 0;
  uint8_t out[65536];
  size_t consumed = 0;
  // One call yields at most 64 KiB, so the loop runs until a round neither consumes nor produces
  // anything: 150000 bytes of output need at least three rounds.
  for (;;) {
    size_t inLen = available - consumed, outLen = sizeof out;
    const uint32_t flags = Decoder::kVerify | (last ? uint32_t{Decoder::kEndOfInput} : 0u);
    Error e = decoder_->Process(inLen ? from + consumed : &kNone, &inLen, out, &outLen, flags);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      error_ = e;
      return false;
    }
    consumed += inLen;
    if (outLen) {
      // Checked before hashing and writing, so the file never grows past the size the entry gave.
      if (decoded_ + outLen > capacity_) {
        error_ = E_DATA_ERROR;
        return false;
      }
      md5_.Update(out, outLen);
      QueryParams q;
      q.kind = QA_WRITE_DATA;
      q.span = {decoded_, outLen};
      q.data = out;
      const Error written = static_cast<Error>(out_->Query(q).error);
      if (written != E_SUCCESS) {
        // A full disk stays a full disk: the user can do something about it.
        error_ = written == E_DISK_FULL ? E_DISK_FULL : E_IO_ERROR;
        return false;
      }
      decoded_ += outLen;
    }
    if (inLen == 0 && outLen == 0) break;
  }
  // The caller's buffer is not kept after this call, so an unread tail has to be copied. In the
  // other branch the tail is in pending_ already and only the consumed front is dropped.
  if (direct)
    pending_.assign(from + consumed, from + available);
  else
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  // Bytes the decoder did not take by the end of the object count as damaged data.
  if (last && !pending_.empty()) {
    error_ = E_DATA_ERROR;
    return false;
  }
  return true;
}

Error ObjectStreamDecoder::Finish(const Key& contentKey, uint64_t contentSize) {
  // Ends the input here, so callers may pass false for last on every piece.
  if (error_ == E_SUCCESS) Feed(nullptr, 0, true);
  if (out_) out_->CloseFile(false);
  if (error_ != E_SUCCESS) return error_;
  uint8_t digest[16];
  md5_.Final(digest);
  // An empty key skips this comparison, while one that is shorter than 16 bytes but not empty
  // always fails.
  if (!contentKey.IsEmpty() && (contentKey.size < 16 || std::memcmp(digest, contentKey.bytes, 16) != 0))
    return error_ = E_DATA_ERROR;
  // A size of all one bits stands for unknown and skips the length check.
  if (contentSize != ~uint64_t{0} && decoded_ != contentSize) return error_ = E_DATA_ERROR;
  return E_SUCCESS;
}

}  // namespace kavo
