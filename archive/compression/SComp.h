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

// One item of a compress request: the method and, for zlib, a level byte
// (1 = best, 2 = fastest, anything else the default).
struct CompressionItem {
  uint8_t method;
  uint8_t level;
};

// Tries every item on the input and keeps the smallest result (a later item
// wins a tie); data no method shrinks is stored as it is. dst must hold
// srcLen bytes; *dstLen comes in as its capacity (used to detect overlap)
// and goes out as the result length. needsChecksum tells whether the result
// carries no checksum of its own. False only for an unknown method byte.
bool Compress(void* dst, uint32_t* dstLen, uint8_t* needsChecksum, const void* src, uint32_t srcLen, uint32_t count,
              const CompressionItem* items);

// dstLen: in the expected length (and capacity of dst), out the length
// produced. No decoder ever writes more than the expected length. The input
// and output may overlap.
bool Decompress(void* dst, uint32_t* dstLen, const void* src, uint32_t srcLen);

// Decoders of one stage, each (out, in room / out length, in, in length).
bool ZlibDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen);
bool Bzip2Decompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen);
bool SparseDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen);
bool LzmaDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen);
// Decodes a whole implode stream (no method byte); outLen in the capacity, out the length.
bool Explode(void* out, uint32_t* outLen, const void* in, uint32_t inLen);

// Encoders of one stage, each (out, in room / out length, in, in length,
// level). A codec that cannot shrink the input leaves the length at no less
// than the room, which the front end takes as no result.
void ZlibCompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t level);
void Bzip2Compress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t level);
void LzmaCompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t level);
void SparseCompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t level);
// Implode blocks come from other tools: this never yields a result.
void ImplodeCompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t level);

// The implode decoder over callbacks: read hands out the next piece of input
// (0 = none left); write takes 1-4096 bytes and answers non-zero to stop.
// Results: 0 done, 1 write stopped, 2 input ended early, -1 bad literal
// mode, -2 bad dictionary size, -3 a copy from before the start.
using ExplodeRead = uint32_t (*)(void* context, const uint8_t** data);
using ExplodeWrite = int (*)(void* context, const uint8_t* data, uint32_t count);
int ExplodeStream(ExplodeRead read, void* readContext, ExplodeWrite write, void* writeContext);

}  // namespace System_SComp
