#pragma once

// The C-style core's dispatch: channel thresholds, the sink list and the
// console sink. Sinks run on the logging thread under the core's mutex, one
// line at a time; a sink must not log into this core nor add or remove
// sinks from its callback.

namespace crv::log {

// The line is valid only during the call; channel is the record's subsystem,
// "global" or "analytic".
using SinkCallback = void (*)(void* user_data, int level, const char* channel, const char* text);

void Dispatch(int level, const char* channel, const char* text);
void DispatchAnalytic(int level, const char* text);

bool IsEnabled(int level, const char* channel);
// A null channel sets the default threshold.
void SetLevel(int threshold, const char* channel);

// The newest sink is called first. A null filter receives every channel.
void AddSink(void* user_data, int min_level, const char* channel_filter, SinkCallback callback);
// Removes every sink with this user data (and this callback, when given).
void RemoveSink(void* user_data, SinkCallback callback);

void EnableConsole(const char* prefix);
void ConsoleSink(void* user_data, int level, const char* channel, const char* text);

// Frees every sink and threshold and empties the rings.
void Shutdown();

}  // namespace crv::log
