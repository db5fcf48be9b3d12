/*
 * Decrypts an encrypted block chunk by chunk and feeds the plain text to an inner block decoder,
 * which does the actual decoding. Parse must see the whole encryption header before it builds an
 * object; until then it only tells how many bytes it wants. Process decrypts into a private work
 * buffer at the inner decoder's input position, so the cipher stream and inner_ have to move
 * together, and Reset restarts both. Settings are kept here as well as forwarded, because Reset
 * replaces the inner decoder.
 */
#include "kavo/game/encoding/DecoderCrypt.h"

#include <algorithm>
#include <cstring>

#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

using encoding::Log;

namespace {
constexpr const char* kChannel = "DecoderCrypt";
constexpr size_t kMaxKey = 16;
}  // namespace

DecoderCrypt::DecoderCrypt(CryptStream::Cipher cipher, const uint8_t* iv, size_t ivLength, const uint8_t* key,
                           size_t keyLength, IKeyService* keys, QueryContext* context, int depth)
    : stream_(cipher, iv, ivLength, key, keyLength), keys_(keys), context_(context), depth_(depth) {
  // Built in the body, not the initializer list: inner_ is declared before keys_, context_ and
  // depth_, which NewInner reads.
  inner_ = NewInner();
}

DecoderCrypt::~DecoderCrypt() {
  if (work_) std::memset(work_.get(), 0, workSize_);
}

std::unique_ptr<Decoder> DecoderCrypt::NewInner() const {
  std::unique_ptr<Decoder> d(Decoder::CreateBlockDecoder(keys_, context_, stream_.blockIndex(), depth_ + 1));
  if (randomAccess_) d->SetRandomAccess(true);
  if (hashOff_) d->DisableHashChecks();
  return d;
}

// The header is 'E', a length n, n bytes naming the key, a length m, m bytes of IV and a cipher
// byte, n + m + 4 in all. With n = 8 and m = 4 a caller that starts with nothing is asked for 3,
// then 11, then 16 bytes.
Error DecoderCrypt::Parse(const uint8_t* b, size_t length, IKeyService* keys, QueryContext* context, int depth,
                          size_t* need, DecoderCrypt** crypt, uint32_t* headerSize) {
  *need = 0;
  *crypt = nullptr;
  if (length < 3) {
    *need = 3;
    return E_SUCCESS;
  }
  size_t n = b[1];
  if (b[0] != 'E' || n < 1) return E_DATA_ERROR;
  if (length < n + 3) {
    *need = n + 3;
    return E_SUCCESS;
  }
  size_t m = b[2 + n];
  if (m > kMaxIv) return E_DATA_ERROR;
  if (length < n + m + 4) {
    *need = n + m + 4;
    return E_SUCCESS;
  }
  uint8_t c = b[3 + n + m];
  if (c != kSalsa20 && c != kArc4) return E_DATA_ERROR;
  // The inner decoder is created one level deeper, so this bound ends a chain of encrypted blocks
  // inside each other.
  if (depth >= Decoder::kMaxNesting) {
    Log(encoding::kLogWarning, kChannel, "encrypted blocks nested deeper than %d", {Decoder::kMaxNesting});
    return E_DATA_ERROR;
  }

  uint8_t key[kMaxKey] = {};
  size_t keyLength = keys ? keys->GetKey(b + 2, n, key, sizeof key, 0) : 0;
  // A length above the buffer size can't describe what is in key, so it must not reach the cipher.
  if (keyLength > kMaxKey) {
    std::memset(key, 0, sizeof key);
    return E_FAILURE;
  }
  auto* d = new DecoderCrypt(c == kSalsa20 ? CryptStream::kSalsa20 : CryptStream::kArc4, b + 3 + n, m, key, keyLength,
                             keys, context, depth);
  std::memset(key, 0, sizeof key);
  d->headerSize_ = uint32_t(n + m + 4);
  *crypt = d;
  *headerSize = d->headerSize_;
  return keyLength ? E_SUCCESS : E_MISSING_CRYPTKEY;
}

Error DecoderCrypt::Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength,
                            uint32_t flags) {
  size_t inAvail = *inputLength, room = *outputLength;
  *inputLength = *outputLength = 0;
  if (!inner_) {
    Log(encoding::kLogError, kChannel, "No specified Decoder");
    return E_INVALID_ARGUMENT;
  }
  if (!stream_.HasKey()) return E_MISSING_CRYPTKEY;

  size_t chunkMax = std::min(inAvail, kWorkChunk);
  if (chunkMax > workSize_) {
    if (work_) std::memset(work_.get(), 0, workSize_);
    work_.reset(new uint8_t[chunkMax]);
    workSize_ = chunkMax;
  }
  size_t used = 0, produced = 0;
  Error e = E_SUCCESS;
  bool arc4 = stream_.cipher() == CryptStream::kArc4;
  // Runs at least once even with no input, so the inner decoder can still hand out output it
  // holds.
  do {
    size_t n = std::min(inAvail - used, kWorkChunk);
    // With 300 KiB of input the chunks are 128, 128 and 44 KiB if each is fully taken, and only
    // the third may carry kEndOfInput.
    bool last = used + n == inAvail;
    uint64_t payload = inner_->inPos_;
    if (n) std::memcpy(work_.get(), input + used, n);
    Arc4 saved;
    uint64_t savedPosition = 0;
    if (arc4) {
      // ARC4 can't be addressed by position as CryptAt does, so its state is saved before the
      // whole chunk is decrypted.
      stream_.SaveArc4(saved, savedPosition);
      stream_.CryptNext(work_.get(), payload, n);
    } else {
      stream_.CryptAt(work_.get(), payload, n);
    }
    size_t in = n, out = room - produced;
    uint32_t innerFlags = flags & ~uint32_t(Decoder::kWholeBlocks);
    if (!last) innerFlags &= ~uint32_t(Decoder::kEndOfInput);
    e = inner_->Process(work_.get(), &in, output ? output + produced : nullptr, &out, innerFlags);
    if (arc4 && in < n) {
      // Only the bytes the inner decoder took may move the forward-only stream.
      stream_.RestoreArc4(saved, savedPosition);
      stream_.AdvanceArc4(in);
    }
    if (arc4) saved.Wipe();
    // Bytes the inner decoder left are decrypted again in the next pass, from the position it
    // reached.
    used += in;
    produced += out;
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) break;
    if (in == 0 && out == 0) break;
    if (last) break;
  } while (used < inAvail);
  if (work_) std::memset(work_.get(), 0, std::min(workSize_, inAvail));
  *inputLength = used;
  *outputLength = produced;
  return e;
}

Error DecoderCrypt::Seek(uint64_t offset, uint32_t flags, uint64_t* resume) {
  if (!inner_) {
    Log(encoding::kLogError, kChannel, "No specified Decoder - Seek");
    return E_INVALID_ARGUMENT;
  }
  return inner_->Seek(offset, flags, resume);
}

void DecoderCrypt::Reset() {
  inner_ = NewInner();
  // The new inner decoder starts at input position 0, so the ARC4 key stream has to start over
  // too.
  stream_.InitArc4();
}

void DecoderCrypt::SetBlockIndex(uint32_t index) {
  stream_.SetBlockIndex(index);
  if (inner_) inner_->SetBlockIndex(index);
}

void DecoderCrypt::SetRandomAccess(bool on) {
  randomAccess_ = on;
  if (inner_) inner_->SetRandomAccess(on);
}

void DecoderCrypt::DisableHashChecks() {
  hashOff_ = true;
  if (inner_) inner_->DisableHashChecks();
}

uint64_t DecoderCrypt::InputNeededFor(uint64_t amount) const {
  return inner_ ? inner_->InputNeededFor(amount) : ~uint64_t{0};
}

uint64_t DecoderCrypt::GetCSize() const { return inner_ ? inner_->GetCSize() : ~uint64_t{0}; }

bool DecoderCrypt::AllKeysAvailable() const { return stream_.HasKey() && (!inner_ || inner_->AllKeysAvailable()); }

}  // namespace kavo
