#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo/encoding/Decoder.h"

namespace kavo {

// Checks stored encoded bytes block by block against the object's MD5s and
// names each bad block (or the whole object) as a span, producing no output.
class Verifier : public Decoder {
 public:
  Verifier();

  // Empty spans: everything (the E-span is derived from a C-span when given).
  void SetCSpan(const FileSpan& span) { cSpan_ = span; }
  void SetESpan(const FileSpan& span) { eSpan_ = span; }

  Error Seek(uint64_t outputOffset, uint32_t flags, uint64_t* resumeInputOffset);
  Error GetPosition(uint64_t* inputPosition, uint64_t* outputPosition) const {
    return Decoder::GetPosition(inputPosition, outputPosition);
  }
  // *length in: bytes available (continuing where the last call stopped, or
  // at the offset the last Seek gave); out: bytes consumed. E_DATA_ERROR names
  // the bad span; feeding may go on with the next block unless *done.
  Error Process(const uint8_t* stored, size_t* length, bool* done, FileSpan* badSpan);

 private:
  Error Finish(Error e, FileSpan* bad, bool* done);

  FileSpan cSpan_{};
  FileSpan eSpan_{};
  uint32_t block_ = 0;
  bool finished_ = false;
  bool spansReady_ = false;
  uint64_t feedPos_ = 0;  // object offset of the next byte the caller gives
};

}  // namespace kavo
