#pragma once

#include <cstdint>

#include "base/streaming/core/IQueue.h"

// Switches streaming on for the process (manifest, storage thread, process
// queue, the streamed-file layer on the file stack) and off again.
bool InitializeStreaming(const char* location, const char* directory, Corvanta::Streaming::IQueue* queue,
                         const char* fallbackCopyPath);

namespace Corvanta::Streaming {

// Called by the streamed-file layer's shut-down; undoes InitializeStreaming.
void ShutdownStreaming();
void StartDefaultQueue();
void PauseQueue();
void ResumeQueue();
void DrainQueue();
bool IsManifestFromCache();
void CancelManifestDownload();
void SetTransportOffline();
void ClearTransportOffline();
void SetCookie(const char* name, const char* value);
void SetSynchronous(bool synchronous);
void SetTimeout(int milliseconds);
// The archive library hands in its read-retry switch, which the start-up
// turns off (the archive library sits above this one).
void SetArchiveReadRetrySwitch(void (*change)(bool enabled));

}  // namespace Corvanta::Streaming
