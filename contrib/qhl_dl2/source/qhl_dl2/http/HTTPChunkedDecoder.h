#pragma once
// Decoder of the chunked transfer coding: size lines, data, line ends and
// trailer lines, fed in pieces of any size.

#include <cstddef>
#include <cstdint>

#include "qhl_dl2/http/Coder.h"

namespace qhl {

class HTTPChunkedDecoder : public Coder {
 public:
  static constexpr size_t kLineCapacity = 256;

  bool Process(const void* input, size_t* inCount, void* output, size_t* outCount, bool final) override;
  bool IsComplete() const override { return state_ == 4; }
  bool IsDone() const override { return state_ == 4; }

 private:
  // Parses the size line held in the line buffer once its LF is there.
  // Returns false on a malformed line; *complete tells whether one was read.
  bool ParseSizeLine(bool* complete);

  char line_[kLineCapacity];
  uint32_t lineLength_ = 0;
  uint64_t chunkSize_ = 0;
  uint64_t delivered_ = 0;
  bool lastChunk_ = false;
  // 0 data or trailer line due, 1 after its CR, 2 size line (or final empty
  // line) due, 3 after the final CR, 4 complete.
  uint32_t state_ = 2;
};

}  // namespace qhl
