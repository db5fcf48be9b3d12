#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

#include "base/log/qhav/Sink.h"

namespace qhav::log {

// Program-log lines into one file, written synchronously on the logging
// thread. When the file cannot be opened every entry is dropped quietly:
// the program runs on without a log. The file is closed on exec, so that no
// program the process starts inherits it.
class FileSink : public Sink {
 public:
  enum class Open {
    kEmptyExisting,  // an existing file is emptied
    kKeepExisting,   // appended to
    kNewOnly,        // only a file that does not exist yet (errno EEXIST otherwise)
  };

  FileSink(const std::string& path, bool keepExisting)
      : FileSink(path, keepExisting ? Open::kKeepExisting : Open::kEmptyExisting) {}
  FileSink(const std::string& path, Open mode);
  ~FileSink() override;

  void Write(const Entry& entry) override;
  void Flush() override;

  bool IsOpen() const { return m_buffer != nullptr; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
  std::ostream m_file{nullptr};
  std::unique_ptr<Sink> m_inner;
};

}  // namespace qhav::log
