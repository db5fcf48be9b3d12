/*
 * Opens the file by descriptor, wraps that in a stream buffer and forwards entries to an inner
 * sink, which either writes to the stream or drops them.
 */
#include "base/log/qhav/FileSink.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/log/qhav/NullSink.h"
#include "base/log/qhav/StreamSink.h"

namespace qhav::log {

FileSink::FileSink(const std::string& path, Open mode) {
  const int how = mode == Open::kKeepExisting ? O_APPEND : mode == Open::kEmptyExisting ? O_TRUNC : O_EXCL;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0666);
  if (fd >= 0) {
    m_buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
    if (m_buffer->is_open()) {
      m_file.rdbuf(m_buffer.get());
    } else {
      m_buffer.reset();
      ::close(fd);
    }
  }
  // The inner stream sink is never started: its Write runs directly here.
  if (IsOpen()) {
    m_inner = std::make_unique<StreamSink>(m_file);
  } else {
    m_inner = std::make_unique<NullSink>();
  }
}

FileSink::~FileSink() {
  // The inner sink writes through m_file and m_file through m_buffer, so they are let go in that
  // order, after a last flush.
  m_inner->Flush();
  m_inner.reset();
  m_file.rdbuf(nullptr);
  m_buffer.reset();  // closes the file
}

void FileSink::Write(const Entry& entry) { m_inner->Write(entry); }

void FileSink::Flush() { m_inner->Flush(); }

}  // namespace qhav::log
