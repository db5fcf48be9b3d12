/*
 * Routes each finished log line to in-memory rings and to a linked list of sinks, under one mutex.
 * Dispatch checks the channel's threshold, appends the line to the rings whose minimum level it
 * reaches, then calls the matching sinks; DispatchAnalytic goes to the sinks alone. The lists own
 * their malloc'd nodes and strings until removal or Shutdown, which is registered to run at exit
 * when a level is first set or a sink first stored.
 */
#include "base/log/crv/LogCore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/crv/Level.h"
#include "base/log/crv/RecentLines.h"
#include "base/log/crv/RingBuffer.h"
#include "base/log/crv/StaticMutex.h"
#include "base/module/AtExit.h"

namespace crv::log {

namespace {

struct SinkNode {
  SinkNode* next;
  int min_level;
  char* filter;  // owned; null for every channel
  void* user_data;
  SinkCallback callback;
};

struct Threshold {
  Threshold* next;
  char* channel;  // owned
  int threshold;
};

constexpr char kAnalyticChannel[] = "analytic";
constexpr char kGlobalChannel[] = "global";

// Guards the rings, the thresholds and the sinks.
StaticMutex g_mutex;
// A level 2 line lands in rings 0 and 1, a level 3 line in all three.
RingBuffer g_rings[] = {RingBuffer(0, 0), RingBuffer(1, 2), RingBuffer(2, 3)};
int g_default_threshold = 0;
// Holds at most one entry per channel, since SetLevel overwrites a match.
Threshold* g_thresholds = nullptr;
SinkNode* g_sinks = nullptr;
bool g_cleanup_registered = false;
char* g_console_prefix = nullptr;

// Levels compare unsigned, so a negative level passes every threshold.
bool AtLeast(int level, int minimum) { return static_cast<unsigned>(level) >= static_cast<unsigned>(minimum); }

void ShutdownHandler(void*) { Shutdown(); }

// Called under the mutex.
void RegisterCleanupOnce() {
  if (g_cleanup_registered) return;
  g_cleanup_registered = true;
  crv::AtExit(ShutdownHandler, nullptr);
}

// Null comes back both for null text and for a failed allocation, so callers that accept null text
// must tell the two apart.
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

RingBuffer* FindRing(int key) {
  for (RingBuffer& ring : g_rings) {
    if (ring.Key() == key) return &ring;
  }
  return nullptr;
}

void RemoveSinksLocked(void* user_data, SinkCallback callback) {
  // Walking the links rather than the nodes lets the head be removed like any other node. After a
  // removal the link stays put, because it already points at the next node to test.
  SinkNode** link = &g_sinks;
  while (*link != nullptr) {
    SinkNode* node = *link;
    if (node->user_data == user_data && (callback == nullptr || node->callback == callback)) {
      *link = node->next;
      free(node->filter);
      free(node);
    } else {
      link = &node->next;
    }
  }
}

// Space and tab count too, not just line ends.
bool IsLineBreak(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

}  // namespace

// Takes the mutex itself and releases it on return. Dispatch calls it before taking its own lock,
// so a threshold changed in between no longer affects that line.
bool IsEnabled(int level, const char* channel) {
  StaticMutex::Guard lock(g_mutex);
  // A channel's own entry replaces the default, whether stricter or looser; names match
  // case-sensitively.
  int threshold = g_default_threshold;
  if (channel != nullptr) {
    for (Threshold* t = g_thresholds; t != nullptr; t = t->next) {
      if (strcmp(t->channel, channel) == 0) {
        threshold = t->threshold;
        break;
      }
    }
  }
  return AtLeast(level, threshold);
}

void SetLevel(int threshold, const char* channel) {
  StaticMutex::Guard lock(g_mutex);
  RegisterCleanupOnce();
  if (channel == nullptr) {
    g_default_threshold = threshold;
    return;
  }
  for (Threshold* t = g_thresholds; t != nullptr; t = t->next) {
    if (strcmp(t->channel, channel) == 0) {
      t->threshold = threshold;
      return;
    }
  }
  auto* t = static_cast<Threshold*>(malloc(sizeof(Threshold)));
  // Out of memory drops the setting silently, and the channel stays on the default threshold.
  if (t == nullptr) return;
  t->channel = CopyText(channel);
  if (t->channel == nullptr) {
    free(t);
    return;
  }
  t->threshold = threshold;
  t->next = g_thresholds;
  g_thresholds = t;
}

void Dispatch(int level, const char* channel, const char* text) {
  if (channel == nullptr) channel = kGlobalChannel;
  if (!IsEnabled(level, channel)) return;
  StaticMutex::Guard lock(g_mutex);
  // The rings get at most kSize - 1 bytes of the line; the sinks below get the whole text.
  size_t length = strnlen(text, RingBuffer::kSize - 1);
  for (RingBuffer& ring : g_rings) {
    if (AtLeast(level, ring.MinLevel())) ring.AppendLine(text, length);
  }
  for (SinkNode* node = g_sinks; node != nullptr; node = node->next) {
    if ((node->filter == nullptr || strcmp(node->filter, channel) == 0) && AtLeast(level, node->min_level)) {
      node->callback(node->user_data, level, channel, text);
    }
  }
}

// No threshold applies here, not even one set for "analytic"; a sink's own filter and minimum
// level alone decide.
void DispatchAnalytic(int level, const char* text) {
  StaticMutex::Guard lock(g_mutex);
  for (SinkNode* node = g_sinks; node != nullptr; node = node->next) {
    if ((node->filter == nullptr || strcmp(node->filter, kAnalyticChannel) == 0) && AtLeast(level, node->min_level)) {
      node->callback(node->user_data, level, kAnalyticChannel, text);
    }
  }
}

void AddSink(void* user_data, int min_level, const char* channel_filter, SinkCallback callback) {
  if (callback == nullptr) return;
  auto* node = static_cast<SinkNode*>(malloc(sizeof(SinkNode)));
  if (node == nullptr) return;
  node->min_level = min_level;
  node->filter = CopyText(channel_filter);
  // A null copy of a real filter means out of memory. Storing it would turn a one-channel sink
  // into one that receives every channel.
  if (channel_filter != nullptr && node->filter == nullptr) {
    free(node);
    return;
  }
  node->user_data = user_data;
  node->callback = callback;
  StaticMutex::Guard lock(g_mutex);
  RegisterCleanupOnce();
  node->next = g_sinks;
  g_sinks = node;
}

void RemoveSink(void* user_data, SinkCallback callback) {
  StaticMutex::Guard lock(g_mutex);
  RemoveSinksLocked(user_data, callback);
}

void EnableConsole(const char* prefix) {
  char* copy = CopyText(prefix);
  {
    StaticMutex::Guard lock(g_mutex);
    // Without this, a second call would leave two console sinks and print each line twice.
    RemoveSinksLocked(nullptr, ConsoleSink);
    free(g_console_prefix);
    g_console_prefix = copy;
  }
  // AddSink takes the mutex itself, so the block above has to end first.
  AddSink(nullptr, LEVEL_NOISE, nullptr, ConsoleSink);
}

// Runs under the mutex, which also guards the prefix.
void ConsoleSink(void*, int, const char*, const char* text) {
  const char* prefix = g_console_prefix;
  if (prefix != nullptr && prefix[0] != '\0') {
    size_t n = strlen(prefix);
    // The prefix is not empty here, so n - 1 is a valid index.
    if (IsLineBreak(prefix[n - 1])) {
      printf("%s%s\n", prefix, text);
    } else {
      printf("%s: %s\n", prefix, text);
    }
  } else {
    printf("%s\n", text);
  }
}

// Both list heads end up null, so a second call finds nothing to free and a later Dispatch simply
// reaches no sink. The default threshold keeps its value.
void Shutdown() {
  StaticMutex::Guard lock(g_mutex);
  while (g_sinks != nullptr) {
    SinkNode* node = g_sinks;
    g_sinks = node->next;
    free(node->filter);
    free(node);
  }
  while (g_thresholds != nullptr) {
    Threshold* t = g_thresholds;
    g_thresholds = t->next;
    free(t->channel);
    free(t);
  }
  free(g_console_prefix);
  g_console_prefix = nullptr;
  for (RingBuffer& ring : g_rings) ring.Clear();
}

int GetRecentLines(int ring_key, char* dest, size_t dest_size, int max_lines) {
  StaticMutex::Guard lock(g_mutex);
  RingBuffer* ring = FindRing(ring_key);
  if (ring == nullptr) {
    // An unknown key reads as empty text, provided there is room for the terminator.
    if (dest != nullptr && dest_size > 0) dest[0] = '\0';
    return 0;
  }
  return ring->GetRecentLines(dest, dest_size, max_lines);
}

int CountRecentLines(int ring_key, int* out_length) {
  StaticMutex::Guard lock(g_mutex);
  RingBuffer* ring = FindRing(ring_key);
  if (ring == nullptr) {
    if (out_length != nullptr) *out_length = 0;
    return 0;
  }
  if (out_length != nullptr) *out_length = ring->Length();
  return ring->CountLines();
}

void ClearRecentLines() {
  StaticMutex::Guard lock(g_mutex);
  for (RingBuffer& ring : g_rings) ring.Clear();
}

}  // namespace crv::log
