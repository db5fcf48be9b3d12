#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kavo::test {

// Collects the lines logged through the C-style core while it lives.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string channel;
    std::string text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // Whether any line contains the text.
  bool Contains(const std::string& text) const;
  // Number of lines at error level or above.
  size_t Errors() const;
  void Clear();

 private:
  static void Sink(void* self, int level, const char* channel, const char* text);
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kavo::test
