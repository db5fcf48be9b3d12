#include "kavo/game/static_archive/internal/SortedProbes.h"

#include "base/string/BigEndian.h"

#include <algorithm>
#include <vector>

namespace kavo::internal {
namespace {

// Below this a plain sort is as fast as the bucket pass.
constexpr size_t kBucketThreshold = 4096;

SortedProbe MakeProbe(const Key& key, size_t index) {
  // The bytes past a key's size are zero, so 16 bytes can always be read.
  return {Corvanta::BigEndian::Load64(key.bytes), Corvanta::BigEndian::Load64(key.bytes + 8),
          static_cast<uint32_t>(index)};
}

}  // namespace

std::unique_ptr<SortedProbe[]> SortProbes(const Key* keys, size_t count) {
  std::unique_ptr<SortedProbe[]> out(new SortedProbe[count]);
  // Equal leading 16 bytes fall back to the whole Key, then request order.
  auto less = [keys](const SortedProbe& a, const SortedProbe& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    const Key& ka = keys[a.index];
    const Key& kb = keys[b.index];
    if (ka < kb) return true;
    if (kb < ka) return false;
    return a.index < b.index;
  };
  if (count < kBucketThreshold) {
    for (size_t i = 0; i < count; ++i) out[i] = MakeProbe(keys[i], i);
    std::sort(out.get(), out.get() + count, less);
    return out;
  }
  // One counting pass on the top bits spreads uniform keys into buckets of a
  // few entries each; skewed keys only make the buckets' own sorts longer.
  int bits = 1;
  while (bits < 16 && (size_t{1} << (bits + 1)) <= count) ++bits;
  const int shift = 64 - bits;
  std::vector<uint32_t> starts((size_t{1} << bits) + 1, 0);
  for (size_t i = 0; i < count; ++i) ++starts[(Corvanta::BigEndian::Load64(keys[i].bytes) >> shift) + 1];
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
  for (size_t i = 0; i < count; ++i) {
    SortedProbe p = MakeProbe(keys[i], i);
    out[fill[p.hi >> shift]++] = p;
  }
  for (size_t b = 0; b + 1 < starts.size(); ++b) {
    SortedProbe* first = out.get() + starts[b];
    SortedProbe* last = out.get() + starts[b + 1];
    if (last - first > 1) std::sort(first, last, less);
  }
  return out;
}

}  // namespace kavo::internal
