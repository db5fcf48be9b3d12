#pragma once

#include "base/streaming/core/IQueue.h"

// The process's streaming state. Written only by the streaming start-up and
// shut-down; read from any thread.
namespace Corvanta::Streaming {

bool IsStreamingEnabled();
void SetStreamingEnabled(bool enabled);

// The queue the storage hands its requests to; null when none is installed.
IQueue* GetQueue();
void InstallQueue(IQueue* queue);

}  // namespace Corvanta::Streaming
