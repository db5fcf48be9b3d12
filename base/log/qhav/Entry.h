#pragma once

#include <ostream>
#include <string>

namespace qhav::log {

// One logged statement as the sinks receive it.
struct Entry {
  // Fills in the id of the constructing thread; everything else empty/zero.
  Entry();

  std::string channel;
  std::string timestamp;  // "YYYY-MM-DD HH:MM:SS.uuuuuu", UTC
  int level = 0;
  std::string sourceFile;
  int line = 0;
  std::string text;
  int contextValue = 0;
  std::string threadId;
};

// Writes the entry's line without the line end:
// "<letter> <timestamp> [<channel>] {<thread>} <text>[ (<file>:<line>)]".
std::ostream& FormatEntry(std::ostream& stream, const Entry& entry);

}  // namespace qhav::log
