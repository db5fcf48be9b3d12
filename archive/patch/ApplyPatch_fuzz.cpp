// Applies fuzzed patches to a fixed source: raw bytes, or edits of a valid
// patch of each kind so that the fuzzer reaches the transforms behind valid
// headers. Nothing may be written past the target, whose guard bytes are
// checked afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/patch/Patch.h"
#include "archive/testsupport/PatchWriter.h"

namespace {

const std::string kSource = "source bytes for every patch the fuzzer applies, with some more";
const std::string kTarget = "target bytes for every patch the fuzzer applies, and then a longer tail";

const std::vector<std::string>& ValidPatches() {
  static const std::vector<std::string> patches = [] {
    using namespace archive_testing;
    const std::string bsdiff = SimpleBsdiff40(kSource, kTarget);
    return std::vector<std::string>{
        PtchPatch("BSDP", bsdiff, kSource, kTarget),
        PtchPatch("BSD0", Rle(bsdiff), kSource, kTarget),
        LegacyPatchBytes(2, bsdiff, kSource, static_cast<uint32_t>(kTarget.size())),
        LegacyPatchBytes(4, Rle(bsdiff, 24), kSource, static_cast<uint32_t>(kTarget.size())),
        PtchPatch("COPY", "", kSource, kSource),
        LegacyPatchBytes(1, kTarget, kSource, static_cast<uint32_t>(kTarget.size())),
    };
  }();
  return patches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  // The next two bytes choose the target capacity.
  const uint32_t capacity = static_cast<uint32_t>(data[1] | data[2] << 8) % 4096;
  data += 3;
  size -= 3;
  std::string patch;
  const size_t kinds = ValidPatches().size() + 1;
  if (mode % kinds == 0) {
    patch.assign(reinterpret_cast<const char*>(data), size);
  } else {
    // Triples of (16-bit offset, byte) written over a valid patch, so every byte of it can be reached.
    patch = ValidPatches()[mode % kinds - 1];
    for (size_t i = 0; i + 2 < size; i += 3)
      patch[(data[i] | data[i + 1] << 8) % patch.size()] = static_cast<char>(data[i + 2]);
  }
  constexpr size_t kGuard = 32;
  std::vector<uint8_t> target(capacity + kGuard, 0xA5);
  Corvanta::Patch::ApplyPatchBuffer(reinterpret_cast<const uint8_t*>(patch.data()), static_cast<uint32_t>(patch.size()),
                                    target.data(), capacity, reinterpret_cast<const uint8_t*>(kSource.data()),
                                    static_cast<uint32_t>(kSource.size()));
  for (size_t i = capacity; i < target.size(); ++i)
    if (target[i] != 0xA5) std::abort();
  return 0;
}
