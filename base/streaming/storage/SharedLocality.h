#pragma once

#include "base/streaming/storage/Bitfield.h"

#include <cstdint>

namespace Corvanta {
class SharedMemory;

namespace Storage {

// Keeps the bitfield of each partial file in a shared-memory object named after the file, so
// that every process streaming the same file sees the chunks the others fetched at once.
class SharedLocalityFactory : public IBitfieldFactory {
 public:
  Bitfield* CreateForPath(const char* path, uint64_t bitCount, Bitfield* seed) override;
};

enum SharedBitfieldOpen : int {
  kSharedOpenFailed = 0,
  kSharedOpenFresh = 1,   // no other user: the caller seeds the bits
  kSharedOpenShared = 2,  // the bits are already in use
};

// Opens (creating when missing) the shared bitfield object of the file at absolutePath.
int OpenSharedBitfield(const char* absolutePath, uint32_t byteCount, SharedMemory** segment);
// Release function of shared bitfields: drops this use, removes the object after the last.
void ReleaseSharedBitfield(void* segment);

// Does nothing when keepLocal; else raises the open-file soft limit (each shared bitfield holds
// a descriptor) and makes a SharedLocalityFactory current.
void UseSharedLocality(bool keepLocal);

}  // namespace Storage
}  // namespace Corvanta
