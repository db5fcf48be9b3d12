#pragma once

// The level-setting store behind the channels. This program keeps no level
// settings: offers are ignored, there are no handles and every key reads 1.

namespace qhav::log::internal {

void OfferDefaultLevel(const char* key, int level);
const void* GetLevelHandle(const char* key);
int ReadLevel(const void* handle);
int LookupLevel(const char* key);

}  // namespace qhav::log::internal
