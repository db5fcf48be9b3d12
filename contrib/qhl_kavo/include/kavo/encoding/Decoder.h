#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/encoding/CoreTypes.h"
#include "kavo/encoding/Md5State.h"

namespace kavo {

class QueryContext;
class Decompressor;
class DecoderFrame;
class DecoderCrypt;

// Streaming decoder of one block-encoded ("KVBE") object, or, in block mode,
// of one block starting at its mode byte. Feed encoded bytes in any chunks;
// every MD5 the object carries is checked on the way.
class Decoder {
 public:
  enum ProcessFlags : uint32_t {
    kEndOfInput = 1,
    kVerify = 2,       // report E_NOT_VERIFIED when nothing could be verified
    kWholeBlocks = 4,  // the call must end on a block boundary
  };
  enum SeekFlags : uint32_t { kSeekVerify = 2, kSeekRestart = 8, kSeekForce = 16 };
  enum SubKind : uint32_t { kSubNone = 0, kSubPlain, kSubFrame, kSubDecompressor, kSubCrypt };

  static constexpr uint64_t kNoSize = ~uint64_t{0};
  // 'F' and 'E' blocks nest; deeper nesting than this is refused as bad data.
  static constexpr int kMaxNesting = 64;
  // A header (frame table, encryption header) larger than this is refused.
  static constexpr size_t kMaxHeaderSize = size_t{16} << 20;
  // DecodeAll refuses objects that claim more decoded bytes than this.
  static constexpr uint64_t kMaxDecodeAllSize = uint64_t{1} << 30;

  explicit Decoder(IKeyService* keys = nullptr, QueryContext* context = nullptr);
  // Block mode: starts at a mode byte. `depth` counts the enclosing 'F'/'E' blocks.
  static Decoder* CreateBlockDecoder(IKeyService* keys, QueryContext* context, uint32_t blockIndex, int depth);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Error SetEKey(const Key& key, uint64_t eSize, uint64_t cSize);
  void SetAllowShortEKey(bool allow) { allowShortEKey_ = allow; }
  void SetHashCompareLength(uint32_t length) { hashCompareLength_ = length; }

  Error Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength, uint32_t flags);
  Error Verify(const uint8_t* input, size_t* inputLength, bool* done, uint32_t flags);
  Error Seek(uint64_t outputOffset, uint32_t flags, uint64_t* resumeInputOffset);

  Error GetPosition(uint64_t* inputPosition, uint64_t* outputPosition) const;
  Error GetBoundaries(uint64_t outputOffset, uint64_t* inputStart, uint64_t* outputStart, uint64_t* encodedSize,
                      uint64_t* decodedSize) const;
  Error GetSpan(uint64_t outputOffset, uint64_t size, uint64_t* firstOutputStart, uint64_t* inputStart,
                uint64_t* inputSize, uint64_t* firstInputStart, uint32_t* firstBlockIndex) const;
  Error GetBlockBoundaries(uint32_t index, uint64_t* inputStart, uint64_t* outputStart, uint64_t* encodedSize,
                           uint64_t* decodedSize) const;
  Error GetInputBlockSpan(uint64_t outputOffset, uint64_t size, FileSpan* span) const;
  Error GetOutputBlockSpan(uint64_t inputOffset, uint64_t size, FileSpan* span) const;
  uint32_t GetBlockCount() const;
  Error GetBlockIndex(uint64_t outputOffset, uint32_t* index) const;
  bool IsWholeBlock(uint64_t outputOffset, uint64_t size) const;
  uint64_t InputNeededFor(uint64_t outputAmount) const;
  bool GetCurrentBlockRemainder(uint64_t* encoded, uint64_t* decoded) const;
  uint64_t GetCSize() const;
  Key GetEKey() const;

  void SetRandomAccess(bool on);
  void DisableHashChecks();
  bool AllKeysAvailable() const;
  void SetBlockIndex(uint32_t index);
  void StartHashing();
  void StopHashing();
  void Reset();
  void Rewind();

  // Decodes a whole object held in memory into a new buffer (owned by the caller).
  Error DecodeAll(const uint8_t* input, size_t inputSize, std::vector<uint8_t>* output, uint64_t* decodedSize,
                  uint32_t flags);
  Error DecodeInto(const uint8_t* input, size_t inputSize, uint8_t* output, size_t* outputSize, uint32_t flags);

  SubKind subKind() const { return kind_; }
  uint32_t headerSize() const { return headerSize_; }
  bool hasKey() const { return keySet_; }
  uint64_t expectedESize() const { return eSize_; }
  bool verifyMode() const { return verifyMode_; }
  DecoderFrame* frame() const { return frame_; }
  // E_MISSING_CRYPTKEY was met by this decoder or one below it.
  bool missingKeySeen() const;

 protected:
  friend class DecoderFrame;
  friend class DecoderCrypt;

  Error ParseHeader(const uint8_t* input, size_t length, size_t* used, uint32_t flags, bool* complete);
  Error ParseBytes(const uint8_t* bytes, size_t length, size_t* need, uint32_t* headerSize);
  Error RunSub(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength, uint32_t flags,
               bool skipping);
  // The steps of RunSub: the present stage on what may be taken of the input
  // (`offered`: what the caller gave), then the bookkeeping of its result.
  Error RunStage(const uint8_t* input, size_t* in, uint8_t* output, size_t* out, uint32_t sf, size_t offered);
  Error SettleSub(Error e, uint64_t eS, uint32_t flags);
  Error CheckEnd(Error result, uint32_t flags);
  void ApplyRandomAccess(bool on);
  bool PlainBody() const;
  bool WholeStream() const;
  Error SeekSub(uint64_t offset, uint32_t flags, uint64_t* resume);
  uint64_t KnownESize() const;
  uint64_t KnownCSize() const;
  void HashBytes(const uint8_t* p, size_t n);
  Error CompareHash();
  void DestroySub();
  std::string KeyText() const;

  uint64_t inPos_ = 0;
  uint64_t outPos_ = 0;
  uint64_t skip_ = 0;
  uint32_t headerSize_ = 0;
  Error sticky_ = E_SUCCESS;
  Error parseResult_ = E_SUCCESS;  // E_MISSING_CRYPTKEY from the header, reported with each call
  bool verifyMode_ = false;
  std::vector<uint8_t> header_;
  SubKind kind_ = kSubNone;
  DecoderFrame* frame_ = nullptr;
  Decompressor* decompressor_ = nullptr;
  DecoderCrypt* crypt_ = nullptr;
  bool allowShortEKey_ = false;
  uint8_t ekey_[16] = {};
  uint32_t ekeyLength_ = 0;
  uint64_t eSize_ = 0;
  uint64_t cSize_ = kNoSize;
  bool keySet_ = false;
  bool hashOff_ = false;
  bool randomAccess_ = false;
  bool rememberedRandomAccess_ = false;
  bool blockMode_ = false;
  bool hashing_ = false;
  Md5State md5_;
  uint64_t hashed_ = 0;
  IKeyService* keys_ = nullptr;
  QueryContext* context_ = nullptr;
  uint32_t blockIndex_ = 0;
  uint32_t hashCompareLength_ = 0;
  int depth_ = 0;
  bool missingKey_ = false;
  bool compared_ = false;
  uint64_t completions_ = 0;    // objects decoded to their end (each followed by a self-reset)
  bool justCompleted_ = false;  // an object ended and no byte has come since
};

}  // namespace kavo
