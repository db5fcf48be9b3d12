/*
 * Holds no state: every read gives LEVEL_DEBUG whatever the argument, so even the null handle can
 * be read.
 */
#include "base/log/qhav/internal/LevelSettings.h"

#include "base/log/qhav/Level.h"

namespace qhav::log::internal {

void OfferDefaultLevel(const char*, int) {}

const void* GetLevelHandle(const char*) { return nullptr; }

int ReadLevel(const void*) { return LEVEL_DEBUG; }

int LookupLevel(const char*) { return LEVEL_DEBUG; }

}  // namespace qhav::log::internal
