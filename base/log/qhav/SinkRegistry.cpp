/*
 * Keeps the process-wide list of sinks and hands entries to them. One mutex covers adding,
 * removing, dispatching and deleting, so a sink cannot vanish while it receives an entry. The
 * enabled flag is separate: it does not gate dispatch, but decides whether Shutdown has work to
 * do.
 */
#include "base/log/qhav/SinkRegistry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/log/qhav/Entry.h"
#include "base/log/qhav/Sink.h"
#include "base/log/qhav/internal/ThreadBuffers.h"

namespace qhav::log {

namespace {

std::atomic<bool> g_enabled{false};

}  // namespace

SinkRegistry& GetSinkRegistry() {
  // Never freed: a statement may run on another thread while Shutdown
  // empties the registry, and must find a valid (then empty) registry and
  // mutex rather than freed ones.
  static SinkRegistry* const registry = new SinkRegistry();
  return *registry;
}

void AddSink(Sink* sink) {
  if (sink == nullptr) {
    return;
  }
  SinkRegistry& registry = GetSinkRegistry();
  std::lock_guard<Mutex> hold(registry.mutex);
  if (std::find(registry.sinks.begin(), registry.sinks.end(), sink) != registry.sinks.end()) {
    return;
  }
  // Started before it is listed, under the mutex, so no dispatched entry can reach a sink that is
  // not yet started.
  sink->Start();
  registry.sinks.push_back(sink);
}

void RemoveSink(Sink* sink) {
  SinkRegistry& registry = GetSinkRegistry();
  std::lock_guard<Mutex> hold(registry.mutex);
  auto it = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
  if (it == registry.sinks.end()) {
    return;
  }
  sink->Stop();
  *it = registry.sinks.back();
  registry.sinks.pop_back();
}

void DispatchEntry(SinkRegistry& registry, const Entry& entry) {
  std::lock_guard<Mutex> hold(registry.mutex);
  for (Sink* sink : registry.sinks) {
    sink->Receive(entry);
  }
}

void Enable() { g_enabled.store(true); }

// Relaxed is enough because the flag publishes no other data; the list is guarded by its mutex.
bool IsEnabled() { return g_enabled.load(std::memory_order_relaxed); }

void Shutdown() {
  // The exchange lets just one of several concurrent callers through to the deletion.
  if (!g_enabled.exchange(false)) {
    return;
  }
  SinkRegistry& registry = GetSinkRegistry();
  std::lock_guard<Mutex> hold(registry.mutex);
  for (Sink* sink : registry.sinks) {
    sink->Stop();
    delete sink;
  }
  registry.sinks.clear();
}

void Terminate() {
  Shutdown();
  internal::FreeThreadBuffers();
}

}  // namespace qhav::log
