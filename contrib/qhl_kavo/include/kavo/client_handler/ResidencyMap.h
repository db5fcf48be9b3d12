#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kavo {

// Which bytes of a stored entry are resident, exact to the byte. A block
// that is wholly resident or wholly not is one count; only a block holding
// both keeps a bit per byte. Spans stored whole (the usual case) thus write
// no memory per byte stored, and searches pass over such blocks at once.
class ResidencyMap {
 public:
  static constexpr uint32_t kBlockSize = 65536;

  explicit ResidencyMap(uint32_t size = 0);
  // `size` bytes, none resident.
  void Reset(uint32_t size);
  // Marks [from, to) resident or not; the range lies inside the entry.
  void Fill(uint64_t from, uint64_t to, bool resident);
  // First index in [from, to) (inside the entry) whose residency equals
  // `resident`; `to` when none.
  uint64_t Find(uint64_t from, uint64_t to, bool resident) const;
  uint64_t ResidentBytes() const { return resident_; }
  // One bit per byte, most significant first (as kavo/Bits.h reads them),
  // into (size + 7) / 8 bytes.
  void Render(uint8_t* out) const;

 private:
  uint32_t BlockLength(size_t block) const;

  uint32_t size_ = 0;
  uint64_t resident_ = 0;
  // Resident bytes of each block; 0 or the block's length means uniform.
  std::vector<uint32_t> counts_;
  // The bits of each mixed block, null for uniform ones.
  std::vector<std::unique_ptr<uint8_t[]>> bits_;
};

}  // namespace kavo
