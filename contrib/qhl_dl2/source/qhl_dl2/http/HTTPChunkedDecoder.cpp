/*
 * Strips the chunked framing from a byte stream handed over in arbitrary pieces and passes on the
 * chunk data. Each turn of the loop in Process tries the size line, then data, then line ends,
 * then trailer text, and the loop goes on while a turn takes or makes bytes. The state, the chunk
 * counters and the buffered size line carry over between calls, so input may break off anywhere.
 */
#include "qhl_dl2/http/HTTPChunkedDecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qhl_dl2/http/internal/HTTPText.h"

namespace qhl {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HTTPChunkedDecoder::ParseSizeLine(bool* complete) {
  *complete = false;
  const char* lf = static_cast<const char*>(std::memchr(line_, '\n', lineLength_));
  if (lf == nullptr) return lineLength_ < kLineCapacity;  // a full buffer without LF never completes
  const char* p = line_;
  while (p < lf && internal::IsHTTPSpace(*p)) ++p;
  const char* digits = p;
  while (p < lf && *p == '0') ++p;
  bool anyDigit = p > digits;
  uint64_t size = 0;
  int significant = 0;
  for (int v; p < lf && (v = HexValue(*p)) >= 0; ++p) {
    // Leading zeros were skipped, so sixteen digits fill at most 64 bits and a seventeenth would
    // overflow. BB8 builds up as 11, 187, 3000.
    if (++significant > 16) return false;
    size = size << 4 | static_cast<uint64_t>(v);
    anyDigit = true;
  }
  // An empty size line would otherwise end the body as if it were complete.
  if (!anyDigit) return false;
  while (p < lf && internal::IsHTTPSpace(*p)) ++p;
  if (p < lf && *p != ';') return false;

  chunkSize_ = size;
  delivered_ = 0;
  size_t used = static_cast<size_t>(lf - line_) + 1;
  std::memmove(line_, line_ + used, lineLength_ - used);
  lineLength_ -= static_cast<uint32_t>(used);
  // state_ stays 2 after a zero size, so an empty line right behind it ends the body without any
  // trailer.
  if (size == 0)
    lastChunk_ = true;
  else
    state_ = 0;
  *complete = true;
  return true;
}

bool HTTPChunkedDecoder::Process(const void* input, size_t* inCount, void* output, size_t* outCount, bool final) {
  const char* in = static_cast<const char*>(input);
  char* out = static_cast<char*>(output);
  const size_t inAvailable = *inCount;
  const size_t outCapacity = *outCount;
  size_t used = 0;
  size_t made = 0;
  auto finish = [&](bool ok) {
    *inCount = used;
    *outCount = made;
    return ok;
  };

  for (;;) {
    if (state_ == 4) return finish(true);
    const size_t usedBefore = used;
    const size_t madeBefore = made;

    if (state_ == 2 && delivered_ == chunkSize_ && !lastChunk_) {
      size_t n = std::min(inAvailable - used, kLineCapacity - lineLength_);
      std::memcpy(line_ + lineLength_, in + used, n);
      lineLength_ += static_cast<uint32_t>(n);
      used += n;
      if (n > 0) {
        bool complete;
        if (!ParseSizeLine(&complete)) return finish(false);
        if (complete) {
          // The surplus behind the LF all came from this call, since bytes buffered earlier held
          // no LF, so handing it back cannot take used below zero.
          used -= lineLength_;
          lineLength_ = 0;
        }
      }
    }

    if (delivered_ < chunkSize_) {
      size_t n = static_cast<size_t>(
          std::min<uint64_t>(std::min(inAvailable - used, outCapacity - made), chunkSize_ - delivered_));
      std::memcpy(out + made, in + used, n);
      used += n;
      made += n;
      delivered_ += n;
      if (delivered_ > chunkSize_) std::abort();
    }

    if (delivered_ == chunkSize_ && lineLength_ == 0 && used < inAvailable && (state_ != 2 || lastChunk_)) {
      // Before the last chunk a line end leads to the next size line (state
      // 2); only after it may the final empty line bring the state to 4.
      const uint32_t limit = lastChunk_ ? 4 : 2;
      while (state_ < limit && used < inAvailable) {
        char c = in[used];
        if (c == '\n') {
          // A bare LF passes for CR LF: 0 and 1 both go to 2, 2 and 3 both go to 4.
          state_ += (state_ % 2 == 0) ? 2 : 1;
        } else if (c == '\r') {
          if (state_ % 2 == 1) return finish(false);
          state_ += 1;
        } else {
          // Anything else where a line end is due would never be consumed.
          if (!lastChunk_ || state_ % 2 == 1) return finish(false);
          break;
        }
        ++used;
      }
      if (state_ == 4) return finish(true);
    }

    if (lastChunk_) {
      while (used < inAvailable && in[used] != '\r' && in[used] != '\n') {
        // Trailer text makes the current line non-empty, so its line end leads back to 2 and not
        // to 4.
        state_ = 0;
        ++used;
      }
    }

    if (used == inAvailable && final && (!lastChunk_ || delivered_ != chunkSize_ || state_ != 4)) return finish(false);
    // No progress means the decoder waits for more input or output room, which is not an error.
    if (used == usedBefore && made == madeBefore) return finish(true);
  }
}

}  // namespace qhl
