// The LZMA container: 0x00, the five coder property bytes, the uncompressed
// length (64-bit), then the raw LZMA stream without an end marker.
#include <lzma.h>

#include <cstdlib>
#include <cstring>

#include "archive/compression/SComp.h"
#include "archive/compression/ThreadContext.h"

namespace System_SComp {
namespace {

constexpr uint32_t kContainerHeader = 14;
constexpr uint32_t kMaxDictionaryBits = 26;
constexpr uint32_t kLiteralContextBits = 3, kLiteralPositionBits = 0, kPositionBits = 2;

// The smallest power of two above the length, capped at 64 MiB.
uint32_t DictionaryFor(uint64_t length) {
  uint32_t size = 1;
  for (uint32_t bits = 0; length != 0 && bits < kMaxDictionaryBits; ++bits, length >>= 1) size <<= 1;
  return size;
}

void StoreProperties(uint8_t* p, uint32_t dictionary) {
  p[0] = static_cast<uint8_t>((kPositionBits * 5 + kLiteralPositionBits) * 9 + kLiteralContextBits);
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
}

void* LzmaAlloc(void* opaque, size_t count, size_t size) {
  if (count != 0 && size > UINT32_MAX / count) return nullptr;
  return ArenaAlloc(opaque, static_cast<unsigned>(count), static_cast<unsigned>(size));
}

// The coder's state comes from the thread's arena, fresh for each call.
bool UseArena(lzma_allocator* allocator) {
  ThreadContext* context = GetCurrentThreadContext();
  if (context == nullptr) return false;
  context->arenaTop = context->arena;
  allocator->alloc = LzmaAlloc;
  allocator->free = ArenaFree;
  allocator->opaque = context;
  return true;
}

}  // namespace

void LzmaCompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t) {
  const uint32_t room = *outLen;
  if (room <= kContainerHeader) return;
  auto* o = static_cast<uint8_t*>(out);
  const uint32_t dictionary = DictionaryFor(inLen);
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) return;
  // The encoder needs a window of at least 4 KiB; the container keeps the
  // size the stored length asks for.
  options.dict_size = dictionary < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dictionary;
  options.lc = kLiteralContextBits;
  options.lp = kLiteralPositionBits;
  options.pb = kPositionBits;
  options.mode = LZMA_MODE_NORMAL;
  options.nice_len = 64;
  options.mf = LZMA_MF_BT4;
  options.ext_flags = 0;  // no end marker: the length is in the container
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_allocator allocator;
  if (!UseArena(&allocator)) return;
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &allocator;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return;
  o[0] = 0;
  StoreProperties(o + 1, dictionary);
  for (int i = 0; i < 8; ++i) o[6 + i] = static_cast<uint8_t>(uint64_t{inLen} >> (8 * i));
  stream.next_in = static_cast<const uint8_t*>(in);
  stream.avail_in = inLen;
  stream.next_out = o + kContainerHeader;
  stream.avail_out = room - kContainerHeader;
  const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
  const uint64_t produced = stream.total_out;
  lzma_end(&stream);
  *outLen = result == LZMA_STREAM_END ? static_cast<uint32_t>(kContainerHeader + produced) : inLen;
}

bool LzmaDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen) {
  const auto* p = static_cast<const uint8_t*>(in);
  if (inLen <= 13 || p[0] != 0 || p[1] > 224) return false;
  lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
  if (lzma_properties_decode(&filter, nullptr, p + 1, 5) != LZMA_OK) return false;
  auto* options = static_cast<lzma_options_lzma*>(filter.options);
  // Matches never reach before the output's start, so a window larger than
  // the output is never needed; a damaged size cannot ask for more memory.
  if (options->dict_size > *outLen) options->dict_size = *outLen < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : *outLen;
  const lzma_filter filters[] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_allocator allocator;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (!UseArena(&allocator)) {
    std::free(options);
    return false;
  }
  stream.allocator = &allocator;
  const bool ready = lzma_raw_decoder(&stream, filters) == LZMA_OK;
  std::free(options);
  if (!ready) return false;
  stream.next_in = p + kContainerHeader;
  stream.avail_in = inLen - kContainerHeader;
  stream.next_out = static_cast<uint8_t*>(out);
  stream.avail_out = *outLen;
  const lzma_ret result = lzma_code(&stream, LZMA_RUN);
  const uint64_t produced = stream.total_out;
  lzma_end(&stream);
  if (result != LZMA_OK && result != LZMA_STREAM_END) return false;
  *outLen = static_cast<uint32_t>(produced);
  return true;
}

}  // namespace System_SComp
