#pragma once
// The TLS engine behind qhl::TLSNetworkFilter: a library connection whose
// I/O goes through in-memory staging buffers instead of a socket.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qhl_dl2/tls/TLSNetworkFilter.h"

namespace qhl {

class TLSNetworkFilterImplS2N {
 public:
  static constexpr size_t kInlineSize = 24576;
  static constexpr size_t kMaxOutput = 1048576;

  TLSNetworkFilterImplS2N() = default;
  ~TLSNetworkFilterImplS2N();
  TLSNetworkFilterImplS2N(const TLSNetworkFilterImplS2N&) = delete;
  TLSNetworkFilterImplS2N& operator=(const TLSNetworkFilterImplS2N&) = delete;

  static void InitLibrary();
  // Writes the process-wide TLS error summary and resets the counters.
  static void ReportErrors();

  NetworkError Init(const TLSNetworkFilter::Parameters& parameters);

  const void* GetOutput() const { return output_.Data(); }
  size_t GetOutputSize() const { return output_.length; }
  void ConsumeOutput(size_t n);
  void* GetInputBuffer() { return input_.Data() + input_.length; }
  size_t GetInputSpace() const;
  NetworkError CommitInput(size_t n);
  NetworkFilter::State GetState() const;
  NetworkError GetError() const { return error_; }
  NetworkError Read(void* buffer, size_t& size);
  NetworkError Write(const void* buffer, size_t& size);
  bool AtEnd() const { return atEnd_; }
  bool HasPendingInput() const;

  // Library I/O: -1 with a retry when the bytes are not there (or the output
  // is full), else the bytes moved.
  int OnRecv(void* buffer, size_t length);
  int OnSend(const void* buffer, size_t length);

 private:
  struct Buffer {
    char inlineArea[kInlineSize];
    std::unique_ptr<char[]> heap;
    size_t capacity = 0;  // of the heap block
    // Earlier blocks, kept until the next consumption: a send in flight may
    // still read from any of them.
    std::vector<std::unique_ptr<char[]>> retired;
    size_t length = 0;

    char* Data() { return heap ? heap.get() : inlineArea; }
    const char* Data() const { return heap ? heap.get() : inlineArea; }
    size_t Capacity() const { return heap ? capacity : kInlineSize; }
    void Reserve(size_t extra);
    void Consume(size_t n);
  };

  bool Negotiate();
  NetworkError Fail(const char* what, int result);

  uint32_t role_ = 0;
  SSL_CTX* context_ = nullptr;
  SSL* connection_ = nullptr;
  Buffer output_;
  Buffer input_;
  size_t wanted_ = 0;
  NetworkError error_ = NET_OK;
  bool negotiating_ = true;
  bool atEnd_ = false;
};

namespace detail {

struct TLSErrorCounts {
  uint64_t negotiation;
  uint64_t receive;
  uint64_t send;
  uint64_t lastError;
};
// The process-wide counters as they stand (tests).
TLSErrorCounts GetTLSErrorCounts();

}  // namespace detail

}  // namespace qhl
