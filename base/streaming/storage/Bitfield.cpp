/*
 * Allocates and frees bitfields and holds the process-wide current factory. Each bitfield carries
 * its own release function, so Destroy can free one whatever memory backs it.
 */
#include "base/streaming/storage/Bitfield.h"

#include <cstdlib>

namespace Corvanta {
namespace Storage {
namespace {

LocalBitfieldFactory g_localFactory;
IBitfieldFactory* g_current = &g_localFactory;

void FreeBytes(void* owner) { std::free(owner); }

}  // namespace

Bitfield* IBitfieldFactory::Create(uint64_t bitCount) {
  auto* b = new Bitfield;
  // The count is cut to 32 bits before the bytes are sized, so both fields agree: (1 << 32) + 9
  // becomes 9 bits and (9 + 7) / 8 = 2 bytes.
  b->bitCount = static_cast<uint32_t>(bitCount);
  b->byteCount = static_cast<uint32_t>((static_cast<uint64_t>(b->bitCount) + 7) / 8);
  // calloc(0) may give null; one byte keeps bits valid for an empty file.
  b->bits = static_cast<uint8_t*>(std::calloc(b->byteCount ? b->byteCount : 1, 1));
  if (!b->bits) {
    delete b;
    return nullptr;
  }
  b->owner = b->bits;
  b->release = FreeBytes;
  return b;
}

void IBitfieldFactory::Destroy(Bitfield* bitfield) {
  if (!bitfield) return;
  if (bitfield->release) bitfield->release(bitfield->owner);
  delete bitfield;
}

Bitfield* LocalBitfieldFactory::CreateForPath(const char*, uint64_t, Bitfield* seed) { return seed; }

IBitfieldFactory* GetBitfieldFactory() { return g_current; }

void SetBitfieldFactory(IBitfieldFactory* factory) {
  if (g_current == factory) return;
  // The static factory is not heap memory and must not be deleted.
  if (g_current != &g_localFactory) delete g_current;
  g_current = factory;
}

void ClearBitfieldFactory() { SetBitfieldFactory(nullptr); }

}  // namespace Storage
}  // namespace Corvanta
