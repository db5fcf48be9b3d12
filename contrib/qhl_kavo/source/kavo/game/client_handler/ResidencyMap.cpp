/*
 * Tracks which bytes of an entry are resident, block by block, with one bit per byte at most. A
 * block that is wholly resident or wholly absent is described by its count alone; a bit array
 * exists only while the block is mixed. Fill keeps the block counts, the total and the arrays in
 * step, and Find and Render rely on it: no array means the count is 0 or the block's full length.
 */
#include "kavo/client_handler/ResidencyMap.h"

#include <algorithm>
#include <cstring>

#include "kavo/Bits.h"

namespace kavo {

ResidencyMap::ResidencyMap(uint32_t size) { Reset(size); }

void ResidencyMap::Reset(uint32_t size) {
  size_ = size;
  resident_ = 0;
  const size_t blocks = (size_t{size} + kBlockSize - 1) / kBlockSize;
  counts_.assign(blocks, 0);
  bits_.clear();
  bits_.resize(blocks);
}

uint32_t ResidencyMap::BlockLength(size_t block) const {
  // The last block may be short. An index past the last block would make the unsigned subtraction
  // wrap.
  return static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, size_ - uint64_t{block} * kBlockSize));
}

void ResidencyMap::Fill(uint64_t from, uint64_t to, bool resident) {
  while (from < to) {
    const size_t block = from / kBlockSize;
    const uint64_t start = uint64_t{block} * kBlockSize;
    const uint32_t length = BlockLength(block);
    const uint32_t lo = static_cast<uint32_t>(from - start);
    const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(to - start, length));
    from = start + hi;
    uint32_t& count = counts_[block];
    const uint32_t uniform = resident ? length : 0;
    if (lo == 0 && hi == length) {
      resident_ = resident_ - count + uniform;
      count = uniform;
      bits_[block].reset();
      continue;
    }
    // Already uniform in the wanted state: there is no array to update and nothing changes.
    if (count == uniform) continue;
    std::unique_ptr<uint8_t[]>& bits = bits_[block];
    if (!bits) {
      // The block was uniform the other way: its bits start as that.
      const size_t bytes = (size_t{length} + 7) / 8;
      bits.reset(new uint8_t[bytes]);
      std::memset(bits.get(), count ? 0xFF : 0, bytes);
    }
    // Only bits that change may move the counts: filling 10 bits of which 4 are set gives before 4
    // and after 10, so both counts grow by 6.
    const uint32_t before = static_cast<uint32_t>(CountBits(bits.get(), lo, hi));
    FillBitRange(bits.get(), lo, hi, resident);
    const uint32_t after = resident ? hi - lo : 0;
    count = count - before + after;
    resident_ = resident_ - before + after;
    if (count == 0 || count == length) bits.reset();
  }
}

uint64_t ResidencyMap::Find(uint64_t from, uint64_t to, bool resident) const {
  while (from < to) {
    const size_t block = from / kBlockSize;
    const uint64_t start = uint64_t{block} * kBlockSize;
    const uint32_t length = BlockLength(block);
    const uint64_t end = std::min<uint64_t>(to, start + length);
    const uint32_t count = counts_[block];
    if (count == (resident ? length : 0)) return from;
    // A block uniform the other way has no match and no array to search.
    if (count != (resident ? 0 : length)) {
      const uint64_t at = FindBit(bits_[block].get(), from - start, end - start, resident);
      if (at < end - start) return start + at;
    }
    from = end;
  }
  return to;
}

void ResidencyMap::Render(uint8_t* out) const {
  for (size_t block = 0; block < counts_.size(); ++block) {
    const uint64_t start = uint64_t{block} * kBlockSize;
    const uint32_t length = BlockLength(block);
    if (bits_[block])
      CopyBits(bits_[block].get(), out, 0, length, start);
    else
      FillBitRange(out, start, start + length, counts_[block] != 0);
  }
}

}  // namespace kavo
