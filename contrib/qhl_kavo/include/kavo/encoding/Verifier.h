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
  // A block's place: stored offset, the offset Seek takes, stored size, decoded size.
  struct Block {
    uint64_t in = 0, out = 0, size = 0, decoded = 0;
  };

  Error Finish(Error e, FileSpan* bad, bool* done);
  // Marks the object done without an error.
  Error Done(bool* done);
  // The steps of Process; each advances *used over the bytes it took.
  Error ProcessAvailable(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad);
  Error ParseHeaders(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad);
  // The E-span and first block to check, from the spans the caller set.
  Error PrepareSpans(bool table);
  Error VerifyTableless(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad);
  Error VerifyBlocks(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad);
  // Skips input before the block; *stalled when the seek leads back.
  Error SkipToBlock(const Block& b, size_t avail, size_t* used, bool* stalled);
  // Feeds the block's bytes; *stuck when none could be taken, *stage names
  // the step for the error log.
  Error FeedBlock(const uint8_t* p, size_t avail, size_t* used, const Block& b, bool* blockDone, bool* stuck,
                  const char** stage);
  // Names the bad block and readies the next one.
  Error BadBlock(const Block& b, uint64_t spanEnd, bool* done, FileSpan* bad);

  FileSpan cSpan_{};
  FileSpan eSpan_{};
  uint32_t block_ = 0;
  bool finished_ = false;
  bool spansReady_ = false;
  uint64_t feedPos_ = 0;  // object offset of the next byte the caller gives
};

}  // namespace kavo
