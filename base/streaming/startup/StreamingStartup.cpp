/*
 * Brings streaming up and down for the process and passes small controls on to the queue, the
 * manifest and the transport. InitializeStreaming enters a working directory, loads the manifest,
 * starts storage and a queue, pushes the file layer and only then sets the enabled flag.
 * ShutdownStreaming does nothing unless that flag is set; it stops the queue and storage before it
 * destroys the manifest under ManifestMutex.
 */
#include "base/streaming/startup/StreamingStartup.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/streaming/core/FileKey.h"
#include "base/streaming/core/StreamingSettings.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/layer/StreamedFileLayer.h"
#include "base/streaming/manifest/ManifestInfo.h"
#include "base/streaming/startup/BasicQueue.h"
#include "base/streaming/storage/DownloadStatistics.h"
#include "base/streaming/storage/StorageEntry.h"
#include "base/streaming/storage/internal/ManifestLock.h"
#include "base/streaming/transport/Transport.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"

namespace Corvanta::Streaming {
namespace {

std::atomic<void (*)(bool)> g_readRetrySwitch{nullptr};

void SetArchiveReadRetry(bool enabled) {
  // Loaded once, so the test and the call use the same pointer; with no switch handed in, nothing
  // happens.
  if (auto change = g_readRetrySwitch.load()) change(enabled);
}

constexpr int32_t kFileCategory = 1;
constexpr int32_t kManifestCategory = 20;

bool IsRemote(const char* location) {
  return location && String::CompareNoCase(location, kUrlPrefix, std::strlen(kUrlPrefix)) == 0;
}

// Resolves and checks the directory first, so null, an unresolvable path or a non-directory
// returns false with the working directory untouched.
bool ChangeTo(const char* directory) {
  char absolute[1024];
  return directory && File::GetAbsolutePath(directory, absolute, sizeof absolute, false) &&
         File::IsDirectory(absolute) && File::SetWorkingDirectory(absolute);
}

}  // namespace

void ShutdownStreaming() {
  if (!IsStreamingEnabled()) return;
  IQueue* queue = GetQueue();
  // Detached first, so GetQueue no longer hands out the queue while it is being stopped.
  InstallQueue(nullptr);
  if (queue) queue->Stop();
  SetStreamingEnabled(false);
  Storage::StopStorage();
  // The rate describes this streaming session's downloads only.
  ResetServerStatistics();
  {
    std::lock_guard<std::recursive_mutex> guard(Storage::internal::ManifestMutex());
    GetManifest();
    DestroyGlobalManifest();
  }
  FileStack_Streaming::PopLayer();
  FreeFileKeys();
}

// Just stores the pointer. InitializeStreaming calls it, so a switch handed in later has no effect
// until the next start-up.
void SetArchiveReadRetrySwitch(void (*change)(bool enabled)) { g_readRetrySwitch.store(change); }

void StartDefaultQueue() {
  static BasicQueue* queue = new BasicQueue;  // its thread may outlive static destruction order
  queue->Start(false);
  InstallQueue(queue);
}

// Without an installed queue, as after a shut-down, this call and the two below do nothing.
void PauseQueue() {
  if (IQueue* queue = GetQueue()) queue->Pause();
}
void ResumeQueue() {
  if (IQueue* queue = GetQueue()) queue->Resume();
}
void DrainQueue() {
  if (IQueue* queue = GetQueue()) queue->Drain();
}

bool IsManifestFromCache() {
  std::lock_guard<std::recursive_mutex> guard(Storage::internal::ManifestMutex());
  return GetManifest()->loadedFromCache;
}

void CancelManifestDownload() {
  std::lock_guard<std::recursive_mutex> guard(Storage::internal::ManifestMutex());
  GetManifest()->CancelDownloads();
}

void SetTransportOffline() { Transport::SetTransportDisabled(true); }
void ClearTransportOffline() { Transport::SetTransportDisabled(false); }
void SetCookie(const char* name, const char* value) { Transport::SetTransportCookie(name, value); }
void SetSynchronous(bool synchronous) { Transport::SetTransportSynchronous(synchronous); }
void SetTimeout(int milliseconds) { Transport::SetTransportTimeout(milliseconds); }

}  // namespace Corvanta::Streaming

bool InitializeStreaming(const char* location, const char* directory, Corvanta::Streaming::IQueue* queue,
                         const char* fallbackCopyPath) {
  using namespace Corvanta::Streaming;
  namespace File = Corvanta::File;
  // A repeated call succeeds without looking at its arguments, so a different location or queue is
  // ignored.
  if (IsStreamingEnabled()) return true;

  char previous[1024];
  const bool remembered = File::GetWorkingDirectory(previous, sizeof previous);
  bool changed = ChangeTo(directory);
  bool result = true;
  // With no usable directory, a local location supplies its own folder: /data/game/list.txt leads
  // to /data/game. A remote or null location keeps the current directory and is no error here.
  if (!changed && location && !IsRemote(location)) {
    char absolute[1024], folder[1024];
    if (File::GetAbsolutePath(location, absolute, sizeof absolute, false)) {
      Corvanta::Path::Split(absolute, folder, sizeof folder, nullptr, 0);
      changed = folder[0] && File::SetWorkingDirectory(folder);
    }
    if (!changed) {
      Corvanta::PushError(0, "InitializeStreaming - Failed to change working directory", kFileCategory);
      result = false;
    }
  }
  if (result) {
    std::lock_guard<std::recursive_mutex> guard(Corvanta::Storage::internal::ManifestMutex());
    if (!LoadManifest(location, directory, fallbackCopyPath)) {
      Corvanta::PushError(0, "InitializeStreaming - Could not load manifest", kManifestCategory);
      result = false;
    }
  }
  if (result) {
    Corvanta::Storage::StartStorageThread();
    if (queue) {
      // The caller still owns this queue; shut-down stops and detaches it but does not delete it,
      // so it must live until then.
      queue->Start(false);
      InstallQueue(queue);
    } else {
      StartDefaultQueue();
    }
    {
      std::lock_guard<std::recursive_mutex> guard(Corvanta::Storage::internal::ManifestMutex());
      GetManifest()->serverList->OrderServers();
    }
    FileStack_Streaming::PushLayer();
    SetArchiveReadRetry(false);
    SetStreamingEnabled(true);
  }
  // Also runs after a failed manifest load. A failed restore is reported but leaves the result as
  // it was.
  if (remembered && changed && !File::SetWorkingDirectory(previous))
    Corvanta::PushError(0, "InitializeStreaming - Failed to restore working directory", kFileCategory);
  return result;
}
