#pragma once

#include <cstdint>

// The compression front end of the archive library. A compressed block is
// one method byte followed by the payload; a block whose length equals the
// expected length is stored unchanged, with no method byte.
namespace System_SComp {

enum Method : uint8_t {
    METHOD_ZLIB = 0x02,
    METHOD_IMPLODE = 0x08,
    METHOD_BZIP2 = 0x10,
    METHOD_LZMA = 0x12,
    METHOD_SPARSE = 0x20,
    METHOD_SPARSE_ZLIB = 0x22,
    METHOD_SPARSE_BZIP2 = 0x30,
};

// dstLen: in the expected length (and capacity of dst), out the length
// produced. No decoder ever writes more than the expected length. The input
// and output may overlap.
bool Decompress(void* dst, uint32_t* dstLen, const void* src, uint32_t srcLen);

// Decoders of one stage, each (out, in room / out length, in, in length).
bool ZlibDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen);
bool Bzip2Decompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen);
bool SparseDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen);

}  // namespace System_SComp
