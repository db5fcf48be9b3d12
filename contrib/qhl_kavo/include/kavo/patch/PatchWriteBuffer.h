#pragma once

#include <cstdint>
#include <memory>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"
#include "kavo/encoding/Md5State.h"
#include "kavo/encoding/QueryContext.h"

namespace kavo {

// Where a patch application sends the target: staged in blocks into a
// handler, and optionally copied into the span a requester asked for.
class PatchWriteBuffer {
 public:
  PatchWriteBuffer(IQueryHandler* handler, const Key& key) : handler_(handler), key_(key) {}
  PatchWriteBuffer(IQueryHandler* handler, const Key& key, uint64_t requestOffset, uint64_t requestSize,
                   void* requestBuffer)
      : handler_(handler),
        key_(key),
        requestOffset_(requestOffset),
        requestSize_(requestSize),
        requestBuffer_(static_cast<uint8_t*>(requestBuffer)) {}

  // When the requester wants the whole target in a buffer large enough, the
  // target is assembled there and stored with one write at the end.
  Error Begin(uint64_t totalSize, uint64_t stagingSize);
  Error Write(const void* data, uint64_t length);
  Error Flush();
  // Writes straight to the handler: no staging, position unchanged.
  Error WriteAt(const void* data, uint64_t offset, uint64_t size);

  uint64_t TotalSize() const { return totalSize_; }
  uint64_t Position() const { return position_; }
  const Key& GetKey() const { return key_; }
  IQueryHandler* Handler() const { return handler_.Get(); }
  // MD5 of every byte passed to Write, for checking the finished target. Off
  // unless asked for before Begin: hashing costs as much as patching, and
  // callers that check the finished file their own way need not pay it twice.
  void EnableDigest() { digest_ = true; }
  // False when the digest was not enabled.
  bool Digest(uint8_t out[16]);

 private:
  Error Store(const void* data, uint64_t offset, uint64_t size);

  Corvanta::Lock::RefPtr<IQueryHandler> handler_;
  Key key_;
  uint64_t totalSize_ = 0;
  uint64_t position_ = 0;
  uint64_t stagingCapacity_ = 0;
  uint64_t flushedPosition_ = 0;
  uint8_t* staging_ = nullptr;
  std::unique_ptr<uint8_t[]> ownedStaging_;
  std::unique_ptr<QueryContext> context_{new QueryContext};
  uint64_t requestOffset_ = 0;
  uint64_t requestSize_ = 0;
  uint8_t* requestBuffer_ = nullptr;
  bool digest_ = false;
  Md5State md5_;
};

}  // namespace kavo
