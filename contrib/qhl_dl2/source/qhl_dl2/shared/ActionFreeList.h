#pragma once
// Per-owner caches of action blocks, so that steady traffic of one kind of
// action makes no heap allocations.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qhl {

void* AllocateActionBlock(size_t size);
void FreeActionBlock(void* block) noexcept;

template <unsigned N>
class ActionFreeList {
  static_assert(N == 2 || N == 4, "free lists cache 2 or 4 blocks");

 public:
  ActionFreeList() = default;
  ActionFreeList(const ActionFreeList&) = delete;
  ActionFreeList& operator=(const ActionFreeList&) = delete;
  ~ActionFreeList() {
    for (void* block : blocks_) FreeActionBlock(block);
  }

  void* Allocate(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Blocks of another size, and blocks beyond N, never enter the cache.
    if ((blockSize_ != 0 && blockSize_ != size) || inUse_ >= N) return AllocateActionBlock(size);
    blockSize_ = size;
    if (!blocks_[inUse_]) blocks_[inUse_] = AllocateActionBlock(size);
    return blocks_[inUse_++];
  }

  void Release(void* block) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < inUse_; ++i) {
      if (blocks_[i] != block) continue;
      uint32_t last = inUse_ - 1;
      if (i != last) std::swap(blocks_[i], blocks_[last]);
      --inUse_;
      return;
    }
    FreeActionBlock(block);
  }

  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseRef() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  uint32_t InUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inUse_;
  }
  size_t BlockSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blockSize_;
  }
  bool IsCached(const void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (void* b : blocks_)
      if (b == block) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  size_t blockSize_ = 0;
  uint32_t inUse_ = 0;
  void* blocks_[N] = {};
  std::atomic<uint32_t> refs_{0};
};

// A counted reference to one free list. The owner makes the list on first use;
// blocks handed out keep the list alive until they come back.
template <unsigned N>
class ActionFreeListAllocator {
 public:
  ActionFreeListAllocator() : list_(new ActionFreeList<N>) { list_->AddRef(); }
  ActionFreeListAllocator(const ActionFreeListAllocator& other) noexcept : list_(other.list_) {
    if (list_) list_->AddRef();
  }
  ActionFreeListAllocator(ActionFreeListAllocator&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
  ActionFreeListAllocator& operator=(ActionFreeListAllocator other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  ~ActionFreeListAllocator() {
    if (list_) list_->ReleaseRef();
  }

  void* Allocate(size_t size) const { return list_->Allocate(size); }
  void Deallocate(void* block) const noexcept { list_->Release(block); }
  ActionFreeList<N>* List() const noexcept { return list_; }

 private:
  ActionFreeList<N>* list_;
};

}  // namespace qhl
