#include "base/log/qhav/FileSink.h"

#include "base/log/qhav/NullSink.h"
#include "base/log/qhav/StreamSink.h"

namespace qhav::log {

FileSink::FileSink(const std::string& path, bool keepExisting) {
    if (keepExisting) {
        m_file.open(path, std::ios::in | std::ios::out | std::ios::ate);
    } else {
        m_file.open(path, std::ios::out | std::ios::trunc);
    }
    if (!m_file.is_open()) {
        m_file.clear();
        m_file.open(path, std::ios::out);
    }
    // The inner stream sink is never started: its Write runs directly here.
    if (m_file.is_open()) {
        m_inner = std::make_unique<StreamSink>(m_file);
    } else {
        m_inner = std::make_unique<NullSink>();
    }
}

FileSink::~FileSink() {
    m_inner->Flush();
    m_inner.reset();
    m_file.close();
}

void FileSink::Write(const Entry& entry) {
    m_inner->Write(entry);
}

void FileSink::Flush() {
    m_inner->Flush();
}

}  // namespace qhav::log
