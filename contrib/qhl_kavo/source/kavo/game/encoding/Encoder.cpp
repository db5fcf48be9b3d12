/*
 * Builds an encoder from a spec string and drives it over one block whose size is fixed in
 * advance. CreateEncoderChain picks a stage by codec letter and gives the crypt and frame stages
 * the depth for specs nested in them. Encoder counts the bytes consumed and passes that count to
 * its stage, which does the work. Process streams piece by piece and leaves the header to the
 * caller, while EncodeInto and EncodeAll reset first, leave room for the header and copy it in
 * last.
 */
#include "kavo/encoding/Encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kavo/encoding/EncodingSpec.h"
#include "kavo/game/encoding/internal/EncoderStage.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

using encoding::Log;

namespace encoding {
namespace {

constexpr const char* kChannel = "Encoder";

// ----- plain -----
class PlainStage : public EncoderStage {
 public:
  Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t, uint64_t) override {
    size_t room = *outLen, produced = 0;
    // The mode byte takes the first byte of room, so 100 bytes of input into 10 bytes of room give
    // 'N' and 9 copied bytes. With no room nothing is consumed and the byte stays owed.
    if (!modeWritten_ && room) {
      out[0] = 'N';
      modeWritten_ = true;
      produced = 1;
    }
    size_t n = modeWritten_ ? std::min(*inLen, room - produced) : 0;
    if (n) std::memcpy(out + produced, in, n);
    *inLen = n;
    *outLen = produced + n;
    return E_SUCCESS;
  }
  // An empty block is done only once its mode byte is out, so it still encodes to one byte.
  bool Done(uint64_t consumed, uint64_t total) const override { return modeWritten_ && consumed == total; }
  void Reset() override { modeWritten_ = false; }

 private:
  bool modeWritten_ = false;
};

}  // namespace
}  // namespace encoding

using encoding::EncoderStage;

Error CreateEncoderChain(uint64_t total, const std::string& spec, bool topLevel, IKeyService* keys,
                         QueryContext* context, int depth, std::unique_ptr<Encoder>* out) {
  out->reset();
  EncodingSpec parsed;
  // The depth limit keeps a deeply nested spec from recursing without bound.
  if (depth > EncodingSpec::kMaxDepth || !EncodingSpec::Parse(spec, &parsed)) {
    Log(encoding::kLogError, encoding::kChannel, "Encoder creation failed");
    return E_INVALID_ARGUMENT;
  }
  std::unique_ptr<EncoderStage> stage;
  Encoder::Kind kind;
  Error e;
  if (parsed.codec == "n") {
    if (!parsed.args.empty()) {
      Log(encoding::kLogError, encoding::kChannel, "Encoder creation failed - %d", {parsed.args.size()});
      return E_INVALID_ARGUMENT;
    }
    stage = std::make_unique<encoding::PlainStage>();
    kind = Encoder::kPlain;
    e = E_SUCCESS;
  } else if (parsed.codec == "z") {
    e = encoding::CreateCompress(total, parsed.args, &stage, &kind);
  } else if (parsed.codec == "e") {
    e = encoding::CreateCrypt(total, parsed.args, keys, context, depth, &stage);
    kind = Encoder::kCrypt;
  } else if (parsed.codec == "b") {
    e = encoding::CreateFrame(total, !topLevel, parsed.args, keys, context, depth, &stage);
    kind = Encoder::kFrame;
  } else {
    Log(encoding::kLogError, encoding::kChannel, "Encoder creation failed - Unrecognized codec");
    return E_INVALID_ARGUMENT;
  }
  if (e != E_SUCCESS) return e;
  std::unique_ptr<Encoder> enc(new Encoder(kind, std::move(stage), total));
  // Top-level encoders always come out as kFrame, the only kind GetEKey accepts, so a spec of just
  // n is wrapped here. Nested ones stay bare.
  if (topLevel && kind != Encoder::kFrame) {
    auto frame = encoding::CreateTablelessFrame(std::move(enc));
    enc.reset(new Encoder(Encoder::kFrame, std::move(frame), total));
  }
  *out = std::move(enc);
  return E_SUCCESS;
}

Encoder::Encoder(Kind kind, std::unique_ptr<EncoderStage> stage, uint64_t total)
    : kind_(kind), stage_(std::move(stage)), total_(total) {}

Encoder::~Encoder() = default;

Error Encoder::Create(uint64_t totalSize, const std::string& spec, bool topLevel, IKeyService* keys,
                      QueryContext* context, std::unique_ptr<Encoder>* out) {
  return CreateEncoderChain(totalSize, spec, topLevel, keys, context, 0, out);
}

Error Encoder::Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength) {
  // Input past the declared total is not offered to the stage: with a total of 100 and 90
  // consumed, 30 offered bytes become 10.
  size_t in = size_t(std::min<uint64_t>(*inputLength, total_ - consumed_));
  Error e = stage_->Process(input, &in, output, outputLength, consumed_, total_);
  consumed_ += in;
  produced_ += *outputLength;
  *inputLength = in;
  return e;
}

size_t Encoder::GetHeaderSize() const { return stage_->HeaderSize(); }
const uint8_t* Encoder::GetHeader() const { return stage_->Header(); }
bool Encoder::IsDone() const { return stage_->Done(consumed_, total_); }

Key Encoder::GetEKey() const {
  uint8_t key[16];
  if (kind_ != kFrame || !stage_->EKey(key)) std::abort();
  return encoding::MakeKey(key, 16);
}

void Encoder::SetBlockIndex(uint32_t index) { stage_->SetBlockIndex(index); }

void Encoder::Reset() {
  consumed_ = produced_ = 0;
  stage_->Reset();
}

Error Encoder::EncodeInto(const uint8_t* input, size_t size, uint8_t* output, size_t* outputSize) {
  Reset();
  size_t capacity = *outputSize, header = GetHeaderSize();
  *outputSize = 0;
  if (capacity < header) return E_INSUFFICIENT_CAPACITY;
  size_t used = 0, produced = header;
  for (;;) {
    size_t in = size - used, out = capacity - produced;
    Error e = Process(input + used, &in, output + produced, &out);
    if (e != E_SUCCESS) return e;
    used += in;
    produced += out;
    // A pass that moves nothing means the output is full or the stage is stuck. Both end as
    // E_INSUFFICIENT_CAPACITY with *outputSize left at 0.
    if (IsDone() || (in == 0 && out == 0)) break;
  }
  if (used < size || !IsDone()) return E_INSUFFICIENT_CAPACITY;
  // The header is fetched after the last byte, so a stage may complete it while encoding, but its
  // size must already be right at the start.
  std::memcpy(output, GetHeader(), header);
  *outputSize = produced;
  return E_SUCCESS;
}

Error Encoder::EncodeAll(const uint8_t* input, size_t size, std::vector<uint8_t>* output) {
  Reset();
  size_t header = GetHeaderSize();
  output->assign(size / 2 + 1024 + header, 0);
  size_t used = 0, produced = header;
  while (!IsDone()) {
    // With 3000 bytes of input and an empty header the buffer starts at 2524 bytes and grows to
    // 4389 when full.
    if (produced == output->size()) output->resize(output->size() + output->size() / 3 + 1024);
    size_t in = size - used, out = output->size() - produced;
    Error e = Process(input + used, &in, output->data() + produced, &out);
    if (e != E_SUCCESS) return e;
    used += in;
    produced += out;
    if (in == 0 && out == 0 && produced < output->size()) return E_FAILURE;
  }
  std::memcpy(output->data(), GetHeader(), header);
  output->resize(produced);
  return E_SUCCESS;
}

}  // namespace kavo
