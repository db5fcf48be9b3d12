#pragma once
// Builder of an HTTP/1.1 request head: request line, Host, fields, empty
// line. Heads up to 256 bytes stay in the writer itself.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qhl {

class URL;

class HTTPRequestWriter {
 public:
  static constexpr size_t kInlineSize = 256;

  HTTPRequestWriter() = default;
  HTTPRequestWriter(const HTTPRequestWriter&) = delete;
  HTTPRequestWriter& operator=(const HTTPRequestWriter&) = delete;

  // Empties the writer, then writes "<method> <target> HTTP/<version>" and
  // the Host field. The target is the absolute URL for a proxy, else its path
  // and query.
  void Begin(const char* method, const URL& url, bool absolute, const char* version);
  void AddHeader(const char* name, const char* value);
  // "Range: bytes=<offset>-<offset + size - 1>"
  void AddRange(uint64_t offset, uint64_t size);
  // "Range: bytes=<offset>-"
  void AddOpenRange(uint64_t offset);
  // Appends the empty line once; returns the head and its length.
  const char* Finish(size_t* length);

 private:
  char* Reserve(size_t n);
  void Append(const char* text, size_t n);
  void Append(const char* text);
  void AppendURL(const URL& url, uint32_t mask);

  char inline_[kInlineSize];
  std::unique_ptr<char[]> heap_;
  size_t heapCapacity_ = 0;
  char* buffer_ = inline_;
  size_t length_ = 0;
  bool finished_ = false;
};

}  // namespace qhl
