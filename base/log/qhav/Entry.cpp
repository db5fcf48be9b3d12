#include "base/log/qhav/Entry.h"

#include "base/log/qhav/Formatting.h"
#include "base/log/qhav/Level.h"

namespace qhav::log {

namespace {
constexpr char kLevelLetters[] = "NDIWEF";
}

Entry::Entry() : threadId(FormatThreadId()) {}

std::ostream& FormatEntry(std::ostream& stream, const Entry& entry) {
  // Levels outside the scale have no letter; '?' keeps the line readable
  // instead of reading past the table.
  stream << (IsValidLevel(entry.level) ? kLevelLetters[entry.level] : '?') << ' ' << entry.timestamp << " ["
         << entry.channel << "] {" << entry.threadId << "} " << entry.text;
  if (!entry.sourceFile.empty()) {
    stream << " (" << entry.sourceFile << ':' << entry.line << ')';
  }
  return stream;
}

}  // namespace qhav::log
