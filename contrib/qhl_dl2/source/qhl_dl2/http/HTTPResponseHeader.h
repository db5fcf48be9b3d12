#pragma once
// One parsed HTTP/1.1 response head: status, version and the framing of the
// body (length, range, transfer codings). Values point into its own copy.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qhl_dl2/http/HTTPTransferEncoding.h"

namespace qhl {

class HTTPResponseHeader {
 public:
  static constexpr uint64_t kUnknown = UINT64_MAX;

  HTTPResponseHeader() = default;
  HTTPResponseHeader(HTTPResponseHeader&& other) noexcept { MoveAssign(other); }
  HTTPResponseHeader& operator=(HTTPResponseHeader&& other) noexcept { return MoveAssign(other); }
  HTTPResponseHeader(const HTTPResponseHeader&) = delete;
  HTTPResponseHeader& operator=(const HTTPResponseHeader&) = delete;

  // Parses a head of `count` bytes as HTTPHeadLength measured it. Any fault
  // leaves the status 0.
  static HTTPResponseHeader Parse(const void* bytes, size_t count);

  const char* FindHeader(const char* name, uint32_t index = 0) const;
  HTTPResponseHeader& MoveAssign(HTTPResponseHeader& other) noexcept;

  uint32_t Major() const { return major_; }
  uint32_t Minor() const { return minor_; }
  uint32_t Status() const { return status_; }
  uint32_t CodingCount() const { return codingCount_; }
  HTTPTransferEncoding Coding(uint32_t i) const { return codings_[i]; }
  uint64_t BodyLength() const { return bodyLength_; }
  uint64_t Offset() const { return offset_; }
  uint64_t Total() const { return total_; }

 private:
  void ParseInPlace();
  bool ReadContentLength(uint64_t* length) const;

  std::unique_ptr<char[]> bytes_;
  size_t length_ = 0;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  uint32_t status_ = 0;
  HTTPTransferEncoding codings_[kHTTPMaxTransferCodings] = {};
  uint32_t codingCount_ = 0;
  uint64_t bodyLength_ = kUnknown;
  uint64_t offset_ = 0;
  uint64_t total_ = kUnknown;
};

}  // namespace qhl
