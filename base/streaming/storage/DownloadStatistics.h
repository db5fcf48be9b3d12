#pragma once

#include <cstdint>

// Byte counters of the streaming downloads and the recent rate of bytes
// fetched into storage.
namespace Corvanta::Streaming {

using ProgressCallback = void (*)(uint64_t first, uint64_t second, uint64_t fetched, uint32_t rate);

void CountBytesA(uint64_t length);
void CountBytesB(uint64_t length);
void CountFetchedBytes(uint64_t length);
void SetProgressCallback(ProgressCallback callback);
void StartStatistics();
void StopStatistics(bool reset);
// With the throttle on, nothing is reported in the first 5 s after the start.
void SetStatisticsThrottle(bool throttle);
// Bytes per second over the last samples (one every 100 ms or more).
uint32_t GetDownloadRate();
void ResetServerStatistics();
// The three counters.
void GetStatisticsCounters(uint64_t* first, uint64_t* second, uint64_t* fetched);

}  // namespace Corvanta::Streaming
