/*
 * Answers questions about captured log lines by scanning Lines() on each call. Text matches as a
 * case-sensitive substring, while level and channel must be equal.
 */
#include "kavo/testsupport/LogCapture.h"

namespace kavo::test {

bool LogCapture::Contains(const std::string& text) const {
  for (const auto& line : Lines())
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

bool LogCapture::Has(int level, const char* channel, const std::string& text) const {
  for (const auto& line : Lines())
    if (line.level == level && line.channel == channel && line.text.find(text) != std::string::npos) return true;
  return false;
}

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  // Adds 0 or 1 per line, so a line holding the text twice still counts once.
  for (const auto& line : Lines()) n += line.text.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::All() const {
  std::string all;
  for (const auto& line : Lines()) all += line.text + "\n";
  return all;
}

}  // namespace kavo::test
