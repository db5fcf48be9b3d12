#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/pipe/FrameReader.h"
#include "base/pipe/NamedPipe.h"

using Corvanta::NamedPipe::FrameReader;

// Any bytes as what a peer sends, arriving in reads of varying size (chosen by the
// first byte): every piece stays within the chunk bound, and the pieces of a frame
// add up to its announced length with only the final one marked last.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t state = data[0] | 1u;
  ++data;
  --size;
  FrameReader reader;
  uint64_t collected = 0;
  size_t pos = 0;
  while (pos < size) {
    state = state * 1103515245u + 12345u;
    size_t want = reader.Want();
    if (want == 0 || want > Corvanta::NamedPipe::kChunkSize) std::abort();
    size_t n = 1 + (state >> 16) % want;
    if (n > size - pos) n = size - pos;
    std::memcpy(reader.Space(), data + pos, n);
    pos += n;
    switch (reader.Advance(n)) {
      case FrameReader::Event::kTooLong:
        if (reader.Length() <= Corvanta::NamedPipe::kMaxMessageLength) std::abort();
        return 0;
      case FrameReader::Event::kNone:
        break;
      case FrameReader::Event::kPiece:
        if (reader.PieceSize() == 0 || reader.PieceSize() > Corvanta::NamedPipe::kChunkSize) std::abort();
        collected += reader.PieceSize();
        if (collected > reader.Length()) std::abort();
        if (reader.Last()) {
          if (collected != reader.Length()) std::abort();
          collected = 0;
        }
        break;
    }
  }
  return 0;
}
