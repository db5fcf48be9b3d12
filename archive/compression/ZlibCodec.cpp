/*
 * Packs or unpacks a whole buffer in one zlib call. Both directions take their state from the
 * calling thread's arena, which UseArena rewinds, so a thread can run only one stream at a time.
 * On failure *outLen keeps its value, and ZlibCompress reports nothing else.
 */
#include <zlib.h>

#include "archive/compression/SComp.h"
#include "archive/compression/ThreadContext.h"

namespace System_SComp {

namespace {

// The codec's state comes from the thread's arena, fresh for each call.
bool UseArena(z_stream* stream) {
  ThreadContext* context = GetCurrentThreadContext();
  if (context == nullptr) return false;
  context->arenaTop = context->arena;
  stream->zalloc = ArenaAlloc;
  stream->zfree = ArenaFree;
  stream->opaque = context;
  return true;
}

}  // namespace

bool ZlibDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen) {
  z_stream stream{};
  if (!UseArena(&stream)) return false;
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  stream.avail_in = inLen;
  stream.next_out = static_cast<Bytef*>(out);
  stream.avail_out = *outLen;  // inflate never writes past this room
  if (inflateInit(&stream) != Z_OK) return false;
  const int result = inflate(&stream, Z_FINISH);
  // Runs even after a failed inflate, since blocks that did not fit the arena are on the heap.
  const bool ended = inflateEnd(&stream) == Z_OK;
  // Z_STREAM_END comes only when the whole stream was read and its output fit; cut input or too
  // little room fails here.
  if (result != Z_STREAM_END || !ended) return false;
  *outLen = static_cast<uint32_t>(stream.total_out);
  return true;
}

}  // namespace System_SComp

namespace System_SComp {
namespace {

// Small inputs get a small window: cheaper to set up, same ratio.
int WindowBitsFor(uint32_t length) {
  // 1000 bytes give 10 bits, a 1024-byte window; above 16384 bytes the result is 15, zlib's
  // largest.
  int bits = 8;
  for (uint32_t limit = 256; bits < 15 && length > limit; limit *= 2) ++bits;
  return bits;
}

// The argument is a code, not a zlib level: 1 asks for the best ratio, 2 for the most speed.
int LevelFor(uint8_t level) { return level == 1 ? 9 : level == 2 ? 1 : Z_DEFAULT_COMPRESSION; }

}  // namespace

void ZlibCompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t level) {
  z_stream stream{};
  if (!UseArena(&stream)) return;
  if (deflateInit2(&stream, LevelFor(level), Z_DEFLATED, WindowBitsFor(inLen), 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  stream.avail_in = inLen;
  stream.next_out = static_cast<Bytef*>(out);
  stream.avail_out = *outLen;
  const int result = deflate(&stream, Z_FINISH);
  if (deflateEnd(&stream) == Z_OK && result == Z_STREAM_END) *outLen = static_cast<uint32_t>(stream.total_out);
}

}  // namespace System_SComp
