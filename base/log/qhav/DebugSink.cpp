/*
 * Each entry is formatted in a reused member stream, emptied after every write.
 */
#include "base/log/qhav/DebugSink.h"

#include <cstdio>

namespace qhav::log {

void DebugSink::Write(const Entry& entry) {
  FormatEntry(m_line, entry);
  fprintf(stderr, "%s\n", m_line.str().c_str());
  fflush(stderr);
  m_line.str(std::string());
  m_line.clear();
}

}  // namespace qhav::log
