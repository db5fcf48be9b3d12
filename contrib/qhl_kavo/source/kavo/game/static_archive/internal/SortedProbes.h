#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kavo/Key.h"

#include "base/string/BigEndian.h"

namespace kavo::internal {

// A requested key reduced to its first 16 bytes as two big-endian numbers,
// so that sorting and comparing against index entries touch no Key.
struct SortedProbe {
  uint64_t hi;
  uint64_t lo;
  uint32_t index;  // position in the request
};

// The keys in Key order (ties in request order), by a bucket pass on the
// leading bits followed by small sorts.
std::unique_ptr<SortedProbe[]> SortProbes(const Key* keys, size_t count);

// Compares the first `width` bytes of an entry with a probe, as memcmp would
// compare them with the probe's key.
class ProbeMask {
 public:
  explicit ProbeMask(uint32_t width) : width_(width) {
    hiMask_ = width >= 8 ? ~uint64_t{0} : width == 0 ? 0 : ~uint64_t{0} << (8 * (8 - width));
    loMask_ = width >= 16 ? ~uint64_t{0} : width <= 8 ? 0 : ~uint64_t{0} << (8 * (16 - width));
  }

  int Compare(const uint8_t* entry, const SortedProbe& probe, const Key* keys) const {
    uint64_t hi, lo;
    if (width_ >= 16) {
      hi = Corvanta::BigEndian::Load64(entry);
      lo = Corvanta::BigEndian::Load64(entry + 8);
    } else {
      uint8_t padded[16] = {};
      std::memcpy(padded, entry, width_);
      hi = Corvanta::BigEndian::Load64(padded);
      lo = Corvanta::BigEndian::Load64(padded + 8);
    }
    const uint64_t phi = probe.hi & hiMask_, plo = probe.lo & loMask_;
    if (hi != phi) return hi < phi ? -1 : 1;
    if (lo != plo) return lo < plo ? -1 : 1;
    if (width_ <= 16) return 0;
    return std::memcmp(entry + 16, keys[probe.index].bytes + 16, width_ - 16);
  }

 private:
  uint32_t width_;
  uint64_t hiMask_;
  uint64_t loMask_;
};

}  // namespace kavo::internal
