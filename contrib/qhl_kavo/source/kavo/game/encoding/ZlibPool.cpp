/*
 * Gives zlib its 32768 and 65536 byte buffers from small static pools and everything else from the
 * heap. ZlibFree tells the two apart by address, so callers need not know where a buffer came
 * from. Each pool guards its bit mask of taken slots with its own mutex.
 */
#include "kavo/encoding/ZlibPool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace kavo {
namespace {

template <size_t kSize, unsigned kCount>
class BufferPool {
 public:
  void* Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned i = 0; i < kCount; ++i) {
      if (!(used_ & (1u << i))) {
        used_ |= 1u << i;
        return storage_ + i * kSize;
      }
    }
    return nullptr;
  }
  bool Give(void* p) {
    auto* b = static_cast<unsigned char*>(p);
    // Needs no lock, as the storage never moves; a foreign pointer is left to the next owner.
    if (b < storage_ || b >= storage_ + sizeof storage_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    used_ &= ~(1u << unsigned((b - storage_) / kSize));
    return true;
  }

 private:
  std::mutex mutex_;
  unsigned used_ = 0;
  alignas(64) unsigned char storage_[kSize * kCount];
};

BufferPool<32768, 4> g_small;
BufferPool<65536, 2> g_large;

}  // namespace

voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
  // Widened first, so the product of two 32-bit counts cannot wrap.
  uint64_t n = uint64_t(items) * size;
  void* p = nullptr;
  if (n == 65536)
    p = g_large.Take();
  else if (n == 32768)
    p = g_small.Take();
  // Also reached when a pool is full. Zero bytes become one because malloc(0) may return null,
  // which zlib would take for failure.
  if (!p) p = std::malloc(n ? size_t(n) : 1);
  return p;
}

void ZlibFree(voidpf, voidpf address) {
  if (!address) return;
  if (g_large.Give(address) || g_small.Give(address)) return;
  std::free(address);
}

void SetPoolAllocator(z_stream& stream) {
  stream.zalloc = ZlibAlloc;
  stream.zfree = ZlibFree;
  stream.opaque = nullptr;
}

}  // namespace kavo
