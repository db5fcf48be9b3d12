#include <zlib.h>

#include "archive/compression/SComp.h"

namespace System_SComp {

bool ZlibDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen) {
    z_stream stream{};
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = inLen;
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = *outLen;  // inflate never writes past this room
    if (inflateInit(&stream) != Z_OK) return false;
    const int result = inflate(&stream, Z_FINISH);
    const bool ended = inflateEnd(&stream) == Z_OK;
    if (result != Z_STREAM_END || !ended) return false;
    *outLen = static_cast<uint32_t>(stream.total_out);
    return true;
}

}  // namespace System_SComp
