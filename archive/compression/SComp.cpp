#include "archive/compression/SComp.h"

#include <cstring>
#include <memory>

#include "archive/compression/ScratchBuffer.h"
#include "base/file/ErrorState.h"
#include "base/string/Format.h"

namespace System_SComp {
namespace {

using Decoder = bool (*)(void*, uint32_t*, const void*, uint32_t);

constexpr int32_t kCategory = 4;
constexpr int32_t kInvalidParameter = 87;

bool Overlaps(const void* a, uint32_t aLen, const void* b, uint32_t bLen) {
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + bLen && pb < pa + aLen;
}

// The decoder list of a method byte; false for an unknown byte.
bool DecodersOf(uint8_t method, Decoder* first, Decoder* second) {
    *second = nullptr;
    switch (method) {
        case METHOD_ZLIB: *first = ZlibDecompress; return true;
        case METHOD_BZIP2: *first = Bzip2Decompress; return true;
        case METHOD_SPARSE: *first = SparseDecompress; return true;
        case METHOD_SPARSE_ZLIB: *first = ZlibDecompress; *second = SparseDecompress; return true;
        case METHOD_SPARSE_BZIP2: *first = Bzip2Decompress; *second = SparseDecompress; return true;
        default: return false;
    }
}

}  // namespace

bool Decompress(void* dst, uint32_t* dstLen, const void* src, uint32_t srcLen) {
    const uint32_t expected = *dstLen;
    if (srcLen == 0 || srcLen > expected) {
        char message[Corvanta::String::kMessageSize];
        Corvanta::String::FormatMessage(message, "%s - size error %u %u %u", "Decompress", expected, srcLen,
                                        srcLen == 0 ? 0u : static_cast<unsigned>(*static_cast<const uint8_t*>(src)));
        Corvanta::PushError(kInvalidParameter, message, kCategory);
        return false;
    }
    if (srcLen == expected) {
        if (dst != src) std::memmove(dst, src, srcLen);
        return true;
    }
    const auto* block = static_cast<const uint8_t*>(src);
    Decoder first = nullptr;
    Decoder second = nullptr;
    if (!DecodersOf(block[0], &first, &second)) {
        Corvanta::PushError(block[0], "System_SComp::Decompress - Unrecognized Compression Type", kCategory);
        return false;
    }
    const uint8_t* payload = block + 1;
    const uint32_t payloadLen = srcLen - 1;
    ScratchBuffer scratch;
    const bool overlap = Overlaps(dst, expected, payload, payloadLen);
    if (second != nullptr || overlap) {
        if (!scratch.Resize(expected)) return false;
    }
    if (second == nullptr) {
        void* target = overlap ? scratch.Data() : dst;
        uint32_t length = expected;
        if (!first(target, &length, payload, payloadLen)) return false;
        if (target != dst) std::memcpy(dst, target, length);
        *dstLen = length;
        return true;
    }
    // Two stages: the first writes into the scratch buffer, the second into
    // dst unless dst still overlaps its input.
    uint32_t middle = expected;
    if (!first(scratch.Data(), &middle, payload, payloadLen)) return false;
    uint32_t length = expected;
    if (!second(dst, &length, scratch.Data(), middle)) return false;
    *dstLen = length;
    return true;
}

}  // namespace System_SComp
