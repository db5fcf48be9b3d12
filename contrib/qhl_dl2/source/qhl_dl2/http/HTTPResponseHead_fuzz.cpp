// Response heads and chunked bodies from the network: parsing never reads
// outside its input, a valid head has a consistent frame, and the chunked
// decoder gives the same bytes whether fed whole or one byte at a time.

#include <cstdint>
#include <cstring>
#include <string>

#include "qhl_dl2/http/HTTPChunkedDecoder.h"
#include "qhl_dl2/http/HTTPHead.h"
#include "qhl_dl2/http/HTTPResponseHeader.h"

namespace {

// Runs the decoder over `body` in pieces of `step` bytes; false on failure.
bool Decode(const uint8_t* body, size_t size, size_t step, std::string* output, size_t* consumed) {
  qhl::HTTPChunkedDecoder decoder;
  size_t offset = 0;
  size_t available = 0;
  while (!decoder.IsDone()) {
    available = std::min(size, available + step);
    bool progressed = false;
    for (;;) {
      char out[1024];
      size_t in = available - offset, made = sizeof out;
      if (!decoder.Process(body + offset, &in, out, &made, false)) return false;
      output->append(out, made);
      offset += in;
      if (in || made) progressed = true;
      if (decoder.IsDone() || (in == 0 && made == 0)) break;
    }
    if (available == size && !progressed) break;
  }
  *consumed = offset;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ptrdiff_t length = qhl::HTTPHeadLength(data, size);
  if (length > 0) {
    if (static_cast<size_t>(length) > size || static_cast<size_t>(length) > qhl::kHTTPMaxHeadSize) __builtin_trap();
    qhl::HTTPResponseHeader header = qhl::HTTPResponseHeader::Parse(data, static_cast<size_t>(length));
    if (header.Status() != 0) {
      if (header.Status() < 100 || header.Status() > 599) __builtin_trap();
      if (header.CodingCount() > qhl::kHTTPMaxTransferCodings) __builtin_trap();
      for (const char* name : {"Content-Length", "Transfer-Encoding", "Content-Range", "Connection", "Location"})
        if (const char* value = header.FindHeader(name)) (void)std::strlen(value);
    }
  }

  std::string whole, bytewise;
  size_t usedWhole = 0, usedBytewise = 0;
  bool okWhole = Decode(data, size, size ? size : 1, &whole, &usedWhole);
  bool okBytewise = Decode(data, size, 1, &bytewise, &usedBytewise);
  if (okWhole != okBytewise) __builtin_trap();
  if (okWhole && (whole != bytewise || usedWhole != usedBytewise)) __builtin_trap();
  return 0;
}
