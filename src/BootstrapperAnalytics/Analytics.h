#pragma once

#include <functional>

#include "src/BootstrapperAnalytics/SinkOptions.h"

namespace qha::analytics {

class RequestProcessor;
class SinkRegistry;

// The process's analytics instance: where events find their sink types, their
// options and the processor they dispatch to. At most one exists; making a
// second one is a programming error that stops the program.
class Analytics {
 public:
  Analytics(RequestProcessor& processor, const SinkRegistry& registry, const SinkOptions& options);
  // Waits until no event is using the instance, then clears it.
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  RequestProcessor& Processor() const { return processor_; }
  const SinkRegistry& Registry() const { return registry_; }
  const SinkOptions& Options() const { return options_; }

  // The current instance, or null. Only a snapshot: use WithInstance to
  // keep the instance alive while using it.
  static Analytics* Instance();
  // Calls `use` with the current instance held alive, and returns true; or
  // returns false without calling it when there is none. `use` must not
  // build another event.
  static bool WithInstance(const std::function<void(Analytics&)>& use);

 private:
  RequestProcessor& processor_;
  const SinkRegistry& registry_;
  SinkOptions options_;
};

}  // namespace qha::analytics
