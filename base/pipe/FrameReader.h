#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Corvanta::NamedPipe {

// Reads the frames of one connection as bytes arrive: a 4-byte length in native
// byte order, then that many payload bytes handed on in pieces of at most
// kChunkSize. The caller reads at most Want() bytes into Space() and reports
// how many arrived with Advance.
class FrameReader {
 public:
  enum class Event {
    kNone,     // nothing to hand on yet (part of a length, or an empty frame)
    kPiece,    // Piece() holds payload bytes; Last() when they complete the frame
    kTooLong,  // the announced length is above kMaxMessageLength: the connection is done
  };

  FrameReader();

  uint8_t* Space();
  size_t Want() const;
  Event Advance(size_t count);

  const uint8_t* Piece() const { return buffer_.data(); }
  size_t PieceSize() const { return pieceSize_; }
  bool Last() const { return remaining_ == 0; }
  // The length announced by the frame being read (or last read).
  uint32_t Length() const { return length_; }

 private:
  std::vector<uint8_t> buffer_;
  uint8_t lengthBytes_[4] = {};
  size_t lengthHave_ = 0;
  uint32_t length_ = 0;
  uint32_t remaining_ = 0;  // payload bytes still to come; 0: a length comes next
  size_t pieceSize_ = 0;
};

}  // namespace Corvanta::NamedPipe
