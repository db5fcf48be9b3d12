#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "base/log/qhav/Sink.h"

namespace qhav::log {

// Program-log lines into one file, written synchronously on the logging
// thread. When the file cannot be opened every entry is dropped quietly:
// the program runs on without a log.
class FileSink : public Sink {
public:
    FileSink(const std::string& path, bool keepExisting);
    ~FileSink() override;

    void Write(const Entry& entry) override;
    void Flush() override;

    bool IsOpen() const { return m_file.is_open(); }

private:
    std::ofstream m_file;
    std::unique_ptr<Sink> m_inner;
};

}  // namespace qhav::log
