// A container index file from arbitrary bytes: verification, then every
// reading path over whatever it accepted. The first byte chooses whether the
// image is padded to the smallest update section and whether its hashes are
// recomputed, so that mutations reach the checks behind them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "kavo/game/container/KeyMappingTable.h"
#include "kavo/testsupport/IndexFileImage.h"

namespace {

uint32_t U32(const std::vector<uint8_t>& v, size_t at) {
  return at + 4 <= v.size()
             ? uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 | uint32_t{v[at + 3]} << 24
             : 0;
}

bool Visit(void* user, const kavo::ContainerKey&, kavo::KeyMappingState& state) {
  auto* budget = static_cast<int*>(user);
  uint64_t a, b;
  for (size_t i = 0; i < state.resident.Count(); ++i) state.resident.Range(i, &a, &b);
  state.resident.Covered(state.location, state.location + state.size);
  return --*budget > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t bucket = data[1] & 15;
  std::vector<uint8_t> image(data + 2, data + size);
  if (mode & 1) {
    const uint64_t h = U32(image, 0);
    const uint64_t s = (h + 23) / 16 * 16;
    const uint64_t b = U32(image, s);
    const uint64_t u = (s + 8 + b + 4095) / 4096 * 4096;
    if (u < (1u << 20) && image.size() < u + 30720) image.resize(u + 30720 + (mode >> 4) * 512, 0);
  }
  if (mode & 2) kavo::test::IndexFileImage::FixHashes(image);
  // Through a file, as the read-only index opens it.
  static const std::string dir = [] {
    char pattern[] = "/tmp/index-fuzz-XXXXXX";
    return std::string(::mkdtemp(pattern) ? pattern : "/tmp");
  }();
  kavo::KeyMappingTable table(dir.c_str(), bucket);
  const std::string path = table.PathOf(1);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(image.data(), 1, image.size(), file);
  std::fclose(file);
  if (table.Load(1) != kavo::CE_SUCCESS) return 0;
  int budget = 10000;
  table.Enumerate(Visit, &budget, (mode & 4) != 0);
  kavo::KeyMappingState state;
  kavo::ContainerKey key;
  for (size_t at = 0; at + 9 <= image.size() && at < 4096; at += 97) {
    std::memcpy(key.bytes, image.data() + at, 9);
    table.Lookup(key, &state);
    state.resident.Count();
  }
  table.CountEntries(false);
  table.CountEntries(true);
  table.UsedUpdateSlots();
  table.GetMaxSize();
  return 0;
}
