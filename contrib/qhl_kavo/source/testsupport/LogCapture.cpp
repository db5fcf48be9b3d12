#include "testsupport/LogCapture.h"

#include "base/log/crv/Level.h"
#include "base/log/crv/LogCore.h"

namespace kavo::test {

LogCapture::LogCapture() { crv::log::AddSink(this, 0, nullptr, &LogCapture::Sink); }

LogCapture::~LogCapture() { crv::log::RemoveSink(this, &LogCapture::Sink); }

void LogCapture::Sink(void* self, int level, const char* channel, const char* text) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->lines_.push_back({level, channel ? channel : "", text ? text : ""});
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& l : lines_)
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

size_t LogCapture::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.level >= crv::log::LEVEL_ERROR;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace kavo::test
