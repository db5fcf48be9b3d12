/*
 * Splits a byte stream into frame pieces; remaining_ decides whether Space, Want and Advance
 * handle length bytes or payload.
 */
#include "base/pipe/FrameReader.h"

#include "base/pipe/NamedPipe.h"

#include <cstring>

namespace Corvanta::NamedPipe {

static_assert(kLengthSize == sizeof(uint32_t));

FrameReader::FrameReader() : buffer_(kChunkSize) {}

// Every payload read starts at the buffer's beginning, overwriting the previous piece.
uint8_t* FrameReader::Space() { return remaining_ == 0 ? lengthBytes_ + lengthHave_ : buffer_.data(); }

size_t FrameReader::Want() const {
  if (remaining_ == 0) return kLengthSize - lengthHave_;
  return remaining_ < kChunkSize ? remaining_ : kChunkSize;
}

FrameReader::Event FrameReader::Advance(size_t count) {
  pieceSize_ = 0;
  if (count > Want()) count = Want();
  if (remaining_ == 0) {
    lengthHave_ += count;
    if (lengthHave_ < kLengthSize) return Event::kNone;
    lengthHave_ = 0;
    std::memcpy(&length_, lengthBytes_, kLengthSize);
    // The length comes from the peer: refused above the bound instead of being trusted.
    if (length_ > kMaxMessageLength) return Event::kTooLong;
    // A zero length leaves remaining_ at 0, so the next bytes start another length.
    remaining_ = length_;
    return Event::kNone;
  }
  // With full reads, a 20000-byte frame arrives as pieces of 16384 and 3616.
  remaining_ -= static_cast<uint32_t>(count);
  pieceSize_ = count;
  return count ? Event::kPiece : Event::kNone;
}

}  // namespace Corvanta::NamedPipe
