#pragma once

#include <functional>
#include <memory>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"
#include "kavo/async/AsyncStreamer.h"

namespace kavo {

class AsyncControl;
struct ArchiveComponent;
struct DownloadComponent;
struct StorageComponent;

// Handlers that answer from local storage and fetch what is missing from the
// CDN side: encoded data, patch data and configuration files.
struct StreamingComponent {
  struct Parameters {
    bool async = false;  // through the asynchronous streamer
    bool local = false;  // no CDN source: the local stores themselves
    ArchiveComponent* archive = nullptr;
    StorageComponent* storage = nullptr;
    DownloadComponent* download = nullptr;
    StreamContentCallback callback;  // for the asynchronous streamer
  };

  StreamingComponent() = default;
  StreamingComponent(const StreamingComponent&) = delete;
  StreamingComponent& operator=(const StreamingComponent&) = delete;
  ~StreamingComponent() {
    asyncControl.reset();
    asyncStreamer.Reset();
    configHandler.Reset();
    patchHandler.Reset();
    dataHandler.Reset();
  }

  // The configuration handler only; the last step of CreateStreamingComponent.
  static Error CreateConfigHandler(StreamingComponent& component, const Parameters& params);

  std::shared_ptr<AsyncControl> asyncControl;
  Corvanta::Lock::RefPtr<AsyncStreamer> asyncStreamer;
  Corvanta::Lock::RefPtr<IQueryHandler> dataHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> patchHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> configHandler;
};

// Makes whichever handlers the component lacks.
Error CreateStreamingComponent(StreamingComponent& component, const StreamingComponent::Parameters& params);

}  // namespace kavo
