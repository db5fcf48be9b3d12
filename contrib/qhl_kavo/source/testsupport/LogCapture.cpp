/*
 * Searches captured log lines by plain, case-sensitive substring; each call scans the copy that
 * Lines() returns, so lines logged meanwhile are missed.
 */
#include "testsupport/LogCapture.h"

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

}  // namespace kavo::test
