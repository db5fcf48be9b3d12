/*
 * Declares the decoder for a framed object, in which a table cuts the data into blocks that are
 * decoded one by one. A frame is made by Parse, set up by Configure and given back through
 * Destroy, which may keep it for reuse. Decoding calls move an input and an output position
 * together, while the const queries work from the table and the current state. Objects without a
 * table have a single block of unknown size and report all ones as their sizes.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavo/encoding/CoreTypes.h"
#include "kavo/encoding/Decoder.h"

namespace kavo {

// One table entry: both sizes, the MD5 that the block's decoder is given to check against, and
// that decoder, which is null while the block is closed.
struct FrameBlockInfo {
  uint32_t encodedSize = 0;
  uint32_t decodedSize = 0;
  uint8_t md5[16] = {};
  std::unique_ptr<Decoder> decoder;
};

// Reads the header and block table of one object and drives one block
// decoder per block. Input positions count from the first block.
class DecoderFrame {
 public:
  static constexpr uint8_t kTableFormat = 0x0F;
  // Covers the four magic bytes and the four-byte header size after them.
  static constexpr size_t kMagicSize = 8;
  static constexpr size_t kEntrySize = 24;
  // The fixed part before the entries: those 8 bytes, the format byte and a three-byte block
  // count.
  static constexpr size_t kTableHeader = 12;
  static constexpr uint32_t kNone = ~uint32_t{0};

  // Either *need > 0 (bytes wanted in all), or a new frame in *frame with the
  // header size, or E_DATA_ERROR.
  static Error Parse(const uint8_t* bytes, size_t length, size_t* need, DecoderFrame** frame, uint32_t* headerSize);
  static void Destroy(DecoderFrame* frame);

  void Configure(IKeyService* keys, QueryContext* context, int depth, bool nested);
  Error Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength, uint32_t flags);
  Error Verify(uint64_t inputOffset, const uint8_t* input, size_t* inputLength, bool* done, uint32_t flags);
  Error Seek(uint64_t outputOffset, uint32_t flags, uint64_t* resume);

  Error GetBoundaries(uint64_t outputOffset, uint64_t* inputStart, uint64_t* outputStart, uint64_t* encodedSize,
                      uint64_t* decodedSize) const;
  Error GetSpan(uint64_t outputOffset, uint64_t size, uint64_t* inputStart, uint64_t* inputSize,
                uint64_t* firstOutputStart, uint32_t* firstIndex) const;
  Error GetBlockBoundaries(uint32_t index, uint64_t* inputStart, uint64_t* outputStart, uint64_t* encodedSize,
                           uint64_t* decodedSize) const;
  Error GetInputBlockSpan(uint64_t outputOffset, uint64_t size, FileSpan* span) const;
  Error GetOutputBlockSpan(uint64_t inputOffset, uint64_t size, FileSpan* span) const;
  Error GetBlockIndex(uint64_t outputOffset, uint32_t* index) const;
  bool IsWholeBlock(uint64_t outputOffset, uint64_t size) const;
  bool IsBlockBoundary(uint64_t inputOffset, uint64_t outputOffset) const;
  uint64_t InputNeededFor(uint64_t amount) const;
  bool GetCurrentBlockRemainder(uint64_t* encoded, uint64_t* decoded) const;

  uint64_t GetESize() const { return tableless_ ? kAllOnes : eSize_; }
  uint64_t GetCSize() const { return tableless_ ? kAllOnes : cSize_; }
  // False for an object without a table, whose one block keeps an encoded size of 0.
  bool IsFramed() const { return count_ > 1 || blocks_[0].encodedSize != 0; }
  bool tableless() const { return tableless_; }
  uint32_t blockCount() const { return count_; }
  uint64_t inputPosition() const { return inPos_; }
  uint64_t outputPosition() const { return outPos_; }
  // Encoded size of all blocks without the header; 0 if there is no table.
  uint64_t blocksSize() const { return inStart_[count_]; }
  const Decoder* blockDecoder(uint32_t index) const { return blocks_[index].decoder.get(); }

  void SetRandomAccess(bool on);
  void DisableHashChecks();
  bool AllKeysAvailable() const;
  void Reset();

 private:
  // Stands for an unknown size or amount.
  static constexpr uint64_t kAllOnes = ~uint64_t{0};
  DecoderFrame() = default;
  uint32_t BlockByOutput(uint64_t offset) const;
  uint32_t BlockByInput(uint64_t offset) const;
  uint32_t CurrentBlock() const;
  Error Open(uint32_t index);
  void Close(uint32_t index);
  Error ProcessTableless(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength,
                         uint32_t flags);

  // Has count_ entries, while both start tables have one more, so index + 1 is valid for any
  // block.
  std::vector<FrameBlockInfo> blocks_;
  std::vector<uint64_t> inStart_;   // count + 1 cumulative encoded sizes
  std::vector<uint64_t> outStart_;  // count + 1 cumulative decoded sizes
  uint32_t count_ = 0;
  bool tableless_ = false;
  uint64_t eSize_ = 0, cSize_ = 0;
  uint32_t headerSize_ = 0;
  // inPos_ leaves out the frame header; outPos_ counts decoded bytes.
  uint64_t inPos_ = 0, outPos_ = 0;
  uint32_t handled_ = kNone;  // block handled in the previous pass
  IKeyService* keys_ = nullptr;
  QueryContext* context_ = nullptr;
  int depth_ = 0;
  bool nested_ = false;
  bool randomAccess_ = false;
  bool hashOff_ = false;
  // Stays set after the block that lacked the key is closed, until Reset.
  bool missingKey_ = false;
};

}  // namespace kavo
