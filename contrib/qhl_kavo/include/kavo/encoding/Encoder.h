#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavo/encoding/CoreTypes.h"

namespace kavo {

class QueryContext;

namespace encoding {
class EncoderStage;
}

// Turns decoded bytes into the block-encoded form an encoding specification
// asks for. The caller reserves GetHeaderSize() bytes at the start of the
// output, writes what Process produces after them, and fills the header in
// once IsDone().
class Encoder {
 public:
  enum Kind : uint32_t { kPlain = 0, kFrame = 1, kCompress = 2, kCrypt = 3 };

  static Error Create(uint64_t totalSize, const std::string& spec, bool topLevel, IKeyService* keys,
                      QueryContext* context, std::unique_ptr<Encoder>* out);
  ~Encoder();

  Error Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength);
  size_t GetHeaderSize() const;
  const uint8_t* GetHeader() const;
  bool IsDone() const;
  // Frames only, once done; asking earlier ends the program.
  Key GetEKey() const;
  void SetBlockIndex(uint32_t index);
  void Reset();

  Error EncodeInto(const uint8_t* input, size_t size, uint8_t* output, size_t* outputSize);
  Error EncodeAll(const uint8_t* input, size_t size, std::vector<uint8_t>* output);

  Kind kind() const { return kind_; }
  uint64_t totalSize() const { return total_; }

 private:
  Encoder(Kind kind, std::unique_ptr<encoding::EncoderStage> stage, uint64_t total);
  friend class encoding::EncoderStage;
  friend Error CreateEncoderChain(uint64_t, const std::string&, bool, IKeyService*, QueryContext*, int,
                                  std::unique_ptr<Encoder>*);

  Kind kind_;
  std::unique_ptr<encoding::EncoderStage> stage_;
  uint64_t total_ = 0;
  uint64_t consumed_ = 0;
  uint64_t produced_ = 0;
};

}  // namespace kavo
