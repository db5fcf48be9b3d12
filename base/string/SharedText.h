#pragma once

#include <cstddef>

namespace Corvanta::String {

// A shared text handle for container keys: either a reference-counted block
// it owns a share of, or a borrowed text it merely points at. Copies share
// the block; the last one frees it. An empty handle points at "".
class SharedText {
 public:
  SharedText() = default;
  // A block for a text of `length` characters, empty and terminated; the
  // maker fills it through MutableText() before sharing the handle.
  static SharedText Allocate(size_t length);
  // A block holding a copy of the text ("" for null).
  static SharedText CopyOf(const char* text);
  // Points at a text the caller keeps alive; no block.
  static SharedText Borrow(const char* text);

  SharedText(const SharedText& other);
  SharedText& operator=(const SharedText& other);
  SharedText(SharedText&& other) noexcept;
  SharedText& operator=(SharedText&& other) noexcept;
  ~SharedText();

  const char* Text() const { return text_; }
  // Null for a borrowed or empty handle.
  char* MutableText();
  bool Owns() const { return block_ != nullptr; }
  // Handles sharing the block; 0 without one.
  int UseCount() const;

 private:
  struct Block;
  void Release();

  const char* text_ = "";
  Block* block_ = nullptr;
};

}  // namespace Corvanta::String
