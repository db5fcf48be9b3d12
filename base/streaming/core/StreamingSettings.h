#pragma once

#include <cstdint>

namespace Corvanta::Streaming {

// A manifest location beginning with this (in any letter case) is remote.
inline constexpr const char* kUrlPrefix = "http://";
inline constexpr uint32_t kDefaultChunkSize = 0x4000;

// Read when a storage entry is made; changing it later leaves existing
// entries as they are.
uint32_t GetChunkSize();
void SetChunkSize(uint32_t size);

}  // namespace Corvanta::Streaming
