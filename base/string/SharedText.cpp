/*
 * Lets several handles share one heap text through an atomic count kept in front of its
 * characters. Allocate starts the count at 1, copies add to it, moves hand the share over
 * unchanged, and Release drops it and frees the block with the last share. Borrowed texts have no
 * block, so the counting steps skip them.
 */
#include "base/string/SharedText.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Corvanta::String {

// The characters follow this header in the same allocation, so one free releases both.
struct SharedText::Block {
  std::atomic<int> count;
  char* Chars() { return reinterpret_cast<char*>(this + 1); }
};

SharedText SharedText::Allocate(size_t length) {
  SharedText handle;
  void* memory = std::malloc(sizeof(Block) + length + 1);
  if (!memory) return handle;  // empty handle; callers see "" rather than a crash
  handle.block_ = new (memory) Block{{1}};
  handle.block_->Chars()[0] = '\0';
  handle.text_ = handle.block_->Chars();
  return handle;
}

SharedText SharedText::CopyOf(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  SharedText handle = Allocate(n);
  // MutableText gives null after a failed allocation, and the handle then stays at "".
  if (char* chars = handle.MutableText()) std::memcpy(chars, text, n + 1);
  return handle;
}

SharedText SharedText::Borrow(const char* text) {
  SharedText handle;
  if (text) handle.text_ = text;
  return handle;
}

SharedText::SharedText(const SharedText& other) : text_(other.text_), block_(other.block_) {
  if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
}

SharedText& SharedText::operator=(const SharedText& other) {
  if (this != &other) {
    if (other.block_) other.block_->count.fetch_add(1, std::memory_order_relaxed);
    Release();
    text_ = other.text_;
    block_ = other.block_;
  }
  return *this;
}

SharedText::SharedText(SharedText&& other) noexcept : text_(other.text_), block_(other.block_) {
  other.text_ = "";
  other.block_ = nullptr;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  if (this != &other) {
    Release();
    text_ = other.text_;
    block_ = other.block_;
    other.text_ = "";
    other.block_ = nullptr;
  }
  return *this;
}

SharedText::~SharedText() { Release(); }

char* SharedText::MutableText() { return block_ ? block_->Chars() : nullptr; }

int SharedText::UseCount() const { return block_ ? block_->count.load(std::memory_order_relaxed) : 0; }

void SharedText::Release() {
  // fetch_sub returns the count before the drop, so 1 marks the last handle; the acquire-release
  // order lets it see the other handles' earlier work before freeing.
  if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    std::free(block_);
  }
  block_ = nullptr;
  text_ = "";
}

}  // namespace Corvanta::String
