#pragma once

#include <cstdint>
#include <memory>

#include "kavo/QueryHandler.h"

namespace kavo {

// One object held in memory. The query key is ignored; the buffer never grows.
class MemoryBufferHandler : public IQueryHandler {
 public:
  MemoryBufferHandler(std::unique_ptr<uint8_t[]> data, uint64_t size);

  // Replaces the buffer; the old one is freed.
  void SetBuffer(std::unique_ptr<uint8_t[]> data, uint64_t size);
  QueryResult Query(const QueryParams& params) override;

  const uint8_t* Data() const { return data_.get(); }
  uint64_t Size() const { return size_; }

 protected:
  ~MemoryBufferHandler() override = default;

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint64_t size_;
};

}  // namespace kavo
