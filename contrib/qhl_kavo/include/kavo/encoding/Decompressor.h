#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo/encoding/CoreTypes.h"

namespace kavo {

// A pooled decompression context for one 'Z' (zlib) or '4' (LZ4 stream) block.
class Decompressor;

enum DecompressorKind : uint32_t { kDecompressZlib = 1, kDecompressLz4 = 2 };
enum DecompressFlags : uint32_t { kDecompressEndOfInput = 1 };

Decompressor* AcquireDecompressor(DecompressorKind kind);
void ReleaseDecompressor(Decompressor* context);

// Consumes input and produces output; with no output buffer the decoded bytes
// (up to *outputLength of them) are produced and dropped.
Error Decompress(Decompressor* context, const uint8_t* input, size_t* inputLength, uint8_t* output,
                 size_t* outputLength, uint32_t flags);
void ResetDecompressor(Decompressor* context);
void EndDecompressor(Decompressor* context);
DecompressorKind GetDecompressorKind(const Decompressor* context);
// The stream reached its end (and nothing was left over).
bool IsDecompressorFinished(const Decompressor* context);

}  // namespace kavo
