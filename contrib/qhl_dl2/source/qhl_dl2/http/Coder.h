#pragma once
// A streaming byte transform.

#include <cstddef>

namespace qhl {

class Coder {
 public:
  virtual ~Coder() = default;
  // Takes up to *inCount bytes and writes up to *outCount bytes; on return
  // the counts hold the bytes consumed and produced. False on malformed
  // input, or when `final` says no more input comes and the stream is short.
  virtual bool Process(const void* input, size_t* inCount, void* output, size_t* outCount, bool final) = 0;
  virtual bool IsComplete() const = 0;
  virtual bool IsDone() const = 0;
};

}  // namespace qhl
