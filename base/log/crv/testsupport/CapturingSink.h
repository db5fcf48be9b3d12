/*
 * The core calls Callback with the sink's own address, and Callback appends the line under the
 * mutex. Readers go through Lines, which copies under the same mutex, so a test may look while
 * other threads log.
 */
#pragma once

// Test helper: registers itself with the C-style core for its lifetime and
// keeps every line it receives.

#include <mutex>
#include <string>
#include <vector>

#include "base/log/crv/LogCore.h"

namespace crv::log::testing {

struct CapturedLine {
  int level;
  std::string channel;
  std::string text;
};

class CapturingSink {
 public:
  explicit CapturingSink(int min_level = 0, const char* filter = nullptr) {
    AddSink(this, min_level, filter, &CapturingSink::Callback);
  }
  // Runs before the members are destroyed, so the sink is unregistered while its mutex and lines
  // still exist.
  ~CapturingSink() { RemoveSink(this, nullptr); }
  // The object's address is its registration, so a copy would not be registered.
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  std::vector<CapturedLine> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const CapturedLine& line : Lines()) texts.push_back(line.text);
    return texts;
  }
  // The line's text after the record prefix ("...: ").
  std::string LastMessage() const {
    std::vector<CapturedLine> lines = Lines();
    if (lines.empty()) return "<no line>";
    const std::string& text = lines.back().text;
    // Cuts at the first ": " only, so "p: a: b" gives "a: b".
    size_t colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
  }

 private:
  static void Callback(void* self, int level, const char* channel, const char* text) {
    auto* sink = static_cast<CapturingSink*>(self);
    std::lock_guard<std::mutex> lock(sink->mutex_);
    sink->lines_.push_back({level, channel, text});
  }

  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

}  // namespace crv::log::testing
