#pragma once

#include <atomic>
#include <cstdint>

namespace Corvanta::Streaming {

// The counted callback of an asynchronous request: every party that works on
// the request holds a reference, a party that learns of a failure clears the
// result first, and the last release reports the outcome once.
class CompletionCallback {
 public:
  CompletionCallback() = default;
  CompletionCallback(const CompletionCallback&) = delete;
  CompletionCallback& operator=(const CompletionCallback&) = delete;
  virtual ~CompletionCallback() = default;

  // Called by the last Release; reads the result and deletes the object.
  virtual void OnComplete() = 0;

  int32_t AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  // At 0 calls OnComplete; the object must not be touched afterwards.
  int32_t Release();

  bool GetResult() const { return m_result.load(std::memory_order_acquire); }
  void SetFailed() { m_result.store(false, std::memory_order_release); }

 protected:
  std::atomic<bool> m_result{true};
  std::atomic<int32_t> m_refCount{0};
};

}  // namespace Corvanta::Streaming
