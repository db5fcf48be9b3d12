/*
 * Assembles a request head in one contiguous buffer that starts inside the object and moves to the
 * heap when it outgrows that. Begin comes first and resets everything, the Add methods append
 * fields, and Finish closes the head. Text is written where Reserve has made room, and length_
 * advances afterwards.
 */
#include "qhl_dl2/http/HTTPRequestWriter.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contrib/qhl_url/URL.h"

namespace qhl {

char* HTTPRequestWriter::Reserve(size_t n) {
  size_t capacity = heap_ ? heapCapacity_ : kInlineSize;
  if (capacity - length_ < n) {
    size_t newCapacity = n + length_ + 256;
    std::unique_ptr<char[]> block(new char[newCapacity]);
    // The copy must come before the move below, which frees the old heap block that buffer_ may
    // point into.
    std::memcpy(block.get(), buffer_, length_);
    heap_ = std::move(block);
    heapCapacity_ = newCapacity;
    buffer_ = heap_.get();
  }
  return buffer_ + length_;
}

void HTTPRequestWriter::Append(const char* text, size_t n) {
  std::memcpy(Reserve(n), text, n);
  length_ += n;
}

void HTTPRequestWriter::Append(const char* text) { Append(text, std::strlen(text)); }

void HTTPRequestWriter::AppendURL(const URL& url, uint32_t mask) {
  // The first pass measures and the second writes; a differing length would mean the URL was not
  // written as measured.
  size_t measured = url.Format(nullptr, 0, mask);
  char* at = Reserve(measured + 1);
  size_t written = url.Format(at, measured + 1, mask);
  if (written != measured) std::abort();
  length_ += written;
}

void HTTPRequestWriter::Begin(const char* method, const URL& url, bool absolute, const char* version) {
  heap_.reset();
  heapCapacity_ = 0;
  buffer_ = inline_;
  length_ = 0;
  finished_ = false;
  Append(method);
  Append(" ");
  AppendURL(url, absolute ? URL::PROXY_TARGET : URL::RESOURCE);
  Append(" HTTP/");
  Append(version);
  Append("\r\nHost: ");
  AppendURL(url, URL::HOST_HEADER);
  Append("\r\n");
}

void HTTPRequestWriter::AddHeader(const char* name, const char* value) {
  Append(name);
  Append(": ");
  Append(value);
  Append("\r\n");
}

void HTTPRequestWriter::AddRange(uint64_t offset, uint64_t size) {
  char value[64];
  // Both ends are inclusive, so offset 100 with size 50 gives 100-149; size must be at least 1.
  std::snprintf(value, sizeof value, "bytes=%" PRIu64 "-%" PRIu64, offset, offset + size - 1);
  AddHeader("Range", value);
}

void HTTPRequestWriter::AddOpenRange(uint64_t offset) {
  char value[64];
  std::snprintf(value, sizeof value, "bytes=%" PRIu64 "-", offset);
  AddHeader("Range", value);
}

const char* HTTPRequestWriter::Finish(size_t* length) {
  if (!finished_) {
    Append("\r\n");
    finished_ = true;
  }
  *length = length_;
  // No NUL is added behind the text, and the next append or Begin may invalidate the pointer.
  return buffer_;
}

}  // namespace qhl
