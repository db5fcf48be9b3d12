/*
 * Formats entries onto the stream; the destructor drains the queue and joins the worker while
 * Write still exists.
 */
#include "base/log/qhav/StreamSink.h"

namespace qhav::log {

StreamSink::~StreamSink() {
  Flush();
  StopWorker(nullptr);
}

void StreamSink::Write(const Entry& entry) {
  FormatEntry(m_stream, entry) << m_stream.widen('\n');
  m_stream.flush();
}

void StreamSink::Flush() {
  ThreadedSink::Flush();
  m_stream.flush();
}

}  // namespace qhav::log
