#pragma once
// qhl::NetworkFilter: a byte pump between a connection's plaintext and the
// bytes on the wire. The owner moves output to the network and network bytes
// into the input; the filter never touches a socket.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "qhl_dl2/net/NetworkError.h"

namespace qhl {

class NetworkFilter {
 public:
  enum State : uint32_t {
    STATE_IDLE = 0,         // nothing to move
    STATE_NEEDS_INPUT = 1,  // wants bytes from the network
    STATE_HAS_OUTPUT = 2,   // bytes wait to be sent
    STATE_FAILED = 3,
  };

  virtual ~NetworkFilter() = default;

  virtual const void* GetOutput() = 0;
  virtual size_t GetOutputSize() = 0;
  virtual void ConsumeOutput(size_t n) = 0;
  virtual void* GetInputBuffer() = 0;
  // Exactly the bytes the filter is missing, within its buffer.
  virtual size_t GetInputSpace() = 0;
  virtual NetworkError CommitInput(size_t n) = 0;
  virtual State GetState() = 0;
  virtual NetworkError GetError() = 0;
  // Plaintext out and in; `size` is the capacity or length on entry and the
  // bytes moved on return (0 when the filter must wait for the network).
  virtual NetworkError Read(void* buffer, size_t& size) = 0;
  virtual NetworkError Write(const void* buffer, size_t& size) = 0;
  // True once the peer has closed its sending direction cleanly: no more
  // plaintext will come.
  virtual bool AtEnd() = 0;
  // True while wire bytes or plaintext are held that no Read has taken.
  virtual bool HasPendingInput() = 0;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<uint32_t> refs_{0};
};

// Holds one reference to a filter.
class NetworkFilterRef {
 public:
  NetworkFilterRef() = default;
  explicit NetworkFilterRef(NetworkFilter* filter) : filter_(filter) {
    if (filter_) filter_->AddRef();
  }
  NetworkFilterRef(const NetworkFilterRef& other) : NetworkFilterRef(other.filter_) {}
  NetworkFilterRef& operator=(NetworkFilterRef other) {
    std::swap(filter_, other.filter_);
    return *this;
  }
  ~NetworkFilterRef() {
    if (filter_) filter_->Release();
  }
  void Reset() { NetworkFilterRef().Swap(*this); }
  void Swap(NetworkFilterRef& other) { std::swap(filter_, other.filter_); }
  NetworkFilter* Get() const { return filter_; }
  NetworkFilter* operator->() const { return filter_; }
  NetworkFilter& operator*() const { return *filter_; }
  explicit operator bool() const { return filter_ != nullptr; }

 private:
  NetworkFilter* filter_ = nullptr;
};

}  // namespace qhl
