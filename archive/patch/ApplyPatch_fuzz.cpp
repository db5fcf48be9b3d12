// Applies fuzzed patch bytes to a fixed source; nothing may be written past
// the target, whose guard bytes are checked afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/patch/Patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    // The first two bytes choose the target capacity.
    const uint32_t capacity = static_cast<uint32_t>(data[0] | data[1] << 8) % 4096;
    static const uint8_t kSource[64] = "source bytes for every patch the fuzzer applies";
    constexpr size_t kGuard = 32;
    std::vector<uint8_t> target(capacity + kGuard, 0xA5);
    Corvanta::Patch::ApplyPatchBuffer(data + 2, static_cast<uint32_t>(size - 2), target.data(), capacity, kSource,
                                      sizeof kSource);
    for (size_t i = capacity; i < target.size(); ++i)
        if (target[i] != 0xA5) std::abort();
    return 0;
}
