#pragma once

#include <atomic>
#include <cstdint>

// The intrusive count beneath the library's files, trees, iterators and
// asynchronous subsystems. A new object starts at 0; its creator takes the
// first reference, and the release that brings the count to 0 deletes it.

namespace crv {

class atomic_ref_count_base {
 public:
  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t RefCount() const { return count_.load(std::memory_order_relaxed); }

 protected:
  atomic_ref_count_base() = default;
  atomic_ref_count_base(const atomic_ref_count_base&) : count_(0) {}
  atomic_ref_count_base& operator=(const atomic_ref_count_base&) { return *this; }
  virtual ~atomic_ref_count_base() = default;

 private:
  mutable std::atomic<int32_t> count_{0};
};

}  // namespace crv
