/*
 * Searches and joins the recorded messages; each is searched alone, so text spanning two messages
 * is not found.
 */
#include "kavo/testsupport/ToolRecorder.h"

namespace kavo::test {

bool ToolRecorder::Said(const std::string& part) const {
  for (const std::string& m : messages)
    if (m.find(part) != std::string::npos) return true;
  return false;
}

std::string ToolRecorder::All() const {
  std::string out;
  for (const std::string& m : messages) out += m;
  return out;
}

}  // namespace kavo::test
