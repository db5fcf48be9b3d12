/*
 * Picks a container index implementation by flag: CREATE_READ_ONLY selects ReadOnlyIndex, while
 * other flags go to MultiProcessIndex, which also takes the sizing arguments.
 */
#include "kavo/container/ContainerIndex.h"

#include "kavo/game/container/MultiProcessIndex.h"
#include "kavo/game/container/ReadOnlyIndex.h"

namespace kavo {

CCE CheckContainerIndexPath(const char* path, uint32_t flags) {
  if (path == nullptr || *path == '\0') return CCE_INVALID_PATH;
  if (flags & CREATE_READ_ONLY) return CCE_SUCCESS;
  return MultiProcessIndex::CheckDriveType(path);
}

// The out pointer is cleared before the checks, so a refused path leaves the caller holding null.
CCE CreateContainerIndex(ContainerIndex** index, const char* directory, uint32_t flags, uint64_t maxSize,
                         uint8_t segmentBits, uint32_t recordHeaderSize) {
  *index = nullptr;
  if (directory == nullptr || *directory == '\0') return CCE_INVALID_PATH;
  if (flags & CREATE_READ_ONLY) return ReadOnlyIndex::Create(index, directory);
  return MultiProcessIndex::Create(index, directory, flags, maxSize, segmentBits, recordHeaderSize);
}

void DestroyContainerIndex(ContainerIndex* index) { delete index; }

}  // namespace kavo
