#pragma once

#include <vector>

#include "base/log/qhav/LogMutex.h"

namespace qhav::log {

struct Entry;
class Sink;

struct SinkRegistry {
  std::vector<Sink*> sinks;
  LogMutex mutex;
};

// Created once, on first use, also when several threads log first at once.
SinkRegistry& GetSinkRegistry();

// Starts and appends the sink (once). The registry owns it from
// Shutdown on, which deletes it.
void AddSink(Sink* sink);
// Stops the sink and takes it out (the last sink moves into its place); the
// sink is not deleted.
void RemoveSink(Sink* sink);
// Hands the entry to every sink, in list order, under the registry mutex.
void DispatchEntry(SinkRegistry& registry, const Entry& entry);

void Enable();
bool IsEnabled();
// Stops and deletes every sink and disables logging; does nothing when
// logging was never enabled.
void Shutdown();
// Shutdown, then frees the calling thread's logging buffers.
void Terminate();

}  // namespace qhav::log
