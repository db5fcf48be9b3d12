#include <cstring>

#include "archive/compression/SComp.h"

namespace System_SComp {

bool SparseDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen) {
    if (inLen < 5) return false;
    const auto* p = static_cast<const uint8_t*>(in);
    const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (length > *outLen) return false;
    auto* o = static_cast<uint8_t*>(out);
    const uint8_t* end = p + inLen;
    p += 4;
    uint32_t done = 0;
    while (p < end && done < length) {
        const uint8_t token = *p++;
        uint32_t run = token & 0x80 ? (token & 0x7Fu) + 1 : token + 3u;
        if (run > length - done) run = length - done;
        if (token & 0x80) {
            if (run > static_cast<uint32_t>(end - p)) return false;
            std::memmove(o + done, p, run);
            p += run;
        } else {
            std::memset(o + done, 0, run);
        }
        done += run;
    }
    // Tokens that end early leave zeros: the stream is all zero runs from there.
    if (done < length) std::memset(o + done, 0, length - done);
    *outLen = length;
    return true;
}

}  // namespace System_SComp
