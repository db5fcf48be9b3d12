// The encrypting stage: a keyed stream cipher over a nested encoder's output.

#include <cstdlib>
#include <cstring>

#include "kavo/encoding/CryptStream.h"
#include "kavo/game/encoding/internal/EncoderStage.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {
namespace encoding {
namespace {

constexpr const char* kCryptChannel = "EncoderCrypt";

// Two hex digits of either case make one byte, so 1aF0 gives 0x1a and 0xf0. Odd lengths fail,
// while an empty string succeeds with no bytes, which is why the caller tests the name for
// emptiness itself.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  out->clear();
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

// ----- encrypted block -----
class CryptStage : public EncoderStage {
 public:
  CryptStage(std::unique_ptr<CryptStream> stream, std::vector<uint8_t> header, std::unique_ptr<Encoder> inner)
      : stream_(std::move(stream)), header_(std::move(header)), inner_(std::move(inner)) {}

  Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t, uint64_t) override {
    // SetBlockIndex must come before the first byte. A missing index is a caller's error and ends
    // the process.
    if (stream_->blockIndex() == CryptStream::kNoBlockIndex) std::abort();
    uint64_t payload = payload_;
    Error e = inner_->Process(in, inLen, out, outLen);
    if (*outLen) {
      // The inner encoder's bytes are encrypted in place at their payload offset, which does not
      // count the header. Salsa20 can be addressed by offset, but ARC4 has to run on in order,
      // with no byte skipped or repeated.
      if (stream_->cipher() == CryptStream::kSalsa20)
        stream_->CryptAt(out, payload, *outLen);
      else
        stream_->CryptNext(out, payload, *outLen);
      payload_ += *outLen;
    }
    return e;
  }
  bool Done(uint64_t, uint64_t) const override { return inner_->IsDone(); }
  size_t HeaderSize() const override { return header_.size(); }
  const uint8_t* Header() const override { return header_.data(); }
  void Reset() override {
    inner_->Reset();
    payload_ = 0;
    // ARC4 state moves on with each byte, so it must restart along with payload_ or a re-encoded
    // block would get a different keystream.
    stream_->InitArc4();
  }
  void SetBlockIndex(uint32_t index) override {
    stream_->SetBlockIndex(index);
    inner_->SetBlockIndex(index);
  }

 private:
  std::unique_ptr<CryptStream> stream_;
  std::vector<uint8_t> header_;
  std::unique_ptr<Encoder> inner_;
  uint64_t payload_ = 0;
};

}  // namespace

Error CreateCrypt(uint64_t total, const std::vector<std::string>& args, IKeyService* keys, QueryContext* context,
                  int depth, std::unique_ptr<EncoderStage>* out) {
  if (args.size() < 3 || args.size() > 4) {
    Log(kLogError, kCryptChannel, "CryptEncoder creation failed - %d", {args.size()});
    return E_INVALID_ARGUMENT;
  }
  std::vector<uint8_t> name, iv;
  if (!ParseHex(args[0], &name) || name.empty() || !ParseHex(args[1], &iv)) {
    Log(kLogError, kCryptChannel, "CryptEncoder creation failed - wrong key(%d, %s, %s)",
        {args[0].size(), args[0], args[1]});
    return E_INVALID_ARGUMENT;
  }
  CryptStream::Cipher cipher = CryptStream::kSalsa20;
  if (args.size() == 4) {
    if (args[3] == "salsa20")
      cipher = CryptStream::kSalsa20;
    else if (args[3] == "arc4" || args[3] == "rc4")
      cipher = CryptStream::kArc4;
    else {
      Log(kLogError, kCryptChannel, "CryptEncoder creation failed: unrecognized algorithm '%s'", {args[3]});
      return E_INVALID_ARGUMENT;
    }
  }
  // The length is stored in a single header byte.
  if (name.size() >= 256) {
    Log(kLogError, kCryptChannel, "EncoderCrypt creation failed - %d>%d", {name.size(), 255});
    return E_INVALID_ARGUMENT;
  }
  if (!keys) return E_MISSING_CRYPTKEY;
  // This call only asks for the length, so a key over 16 bytes is refused before the fixed buffer
  // is filled.
  size_t keyLength = keys->GetKey(name.data(), name.size(), nullptr, 0, 0);
  if (keyLength == 0) return E_MISSING_CRYPTKEY;
  if (keyLength > 16) return E_FAILURE;
  uint8_t key[16] = {};
  keys->GetKey(name.data(), name.size(), key, sizeof key, 0);
  // Longer vectors are cut before the header is built, so 10 bytes given are both recorded and
  // used as 8.
  if (iv.size() > 8) iv.resize(8);

  std::unique_ptr<Encoder> inner;
  // The nested encoder is not top level, so it gets no frame around it. The key has been fetched
  // by now, and each return from here on wipes it first.
  Error e = CreateEncoderChain(total, args[2], false, keys, nullptr, depth + 1, &inner);
  if (e != E_SUCCESS) {
    std::memset(key, 0, sizeof key);
    return e;
  }
  // CryptStage does not copy a nested header into the payload, so an encoder that has one is
  // refused. This also rules out one e spec inside another, because a crypt header is never empty.
  if (inner->GetHeaderSize()) {
    Log(kLogError, kCryptChannel, "encoding specifier '%s' cannot be nested in encrypted data", {args[2]});
    std::memset(key, 0, sizeof key);
    return E_INVALID_ARGUMENT;
  }
  std::vector<uint8_t> header;
  // A name of 8 bytes and a vector of 4 make 1 + 1 + 8 + 1 + 4 + 1 = 16 bytes of header.
  header.push_back('E');
  header.push_back(uint8_t(name.size()));
  header.insert(header.end(), name.begin(), name.end());
  header.push_back(uint8_t(iv.size()));
  header.insert(header.end(), iv.begin(), iv.end());
  header.push_back(cipher == CryptStream::kSalsa20 ? 'S' : 'A');
  auto stream = std::make_unique<CryptStream>(cipher, iv.data(), iv.size(), key, keyLength);
  std::memset(key, 0, sizeof key);
  (void)context;
  *out = std::make_unique<CryptStage>(std::move(stream), std::move(header), std::move(inner));
  return E_SUCCESS;
}

}  // namespace encoding
}  // namespace kavo
