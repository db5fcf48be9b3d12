#pragma once

// Test helper: a program-log sink whose entries outlive it (the registry
// deletes registered sinks at shutdown).

#include <memory>
#include <mutex>
#include <vector>

#include "base/log/qhav/Sink.h"

namespace qhav::log::testing {

struct Captured {
  std::mutex mutex;
  std::vector<Entry> entries;

  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> hold(mutex);
    return entries;
  }
};

class CaptureSink : public Sink {
 public:
  explicit CaptureSink(std::shared_ptr<Captured> captured) : m_captured(std::move(captured)) {}
  void Write(const Entry& entry) override {
    std::lock_guard<std::mutex> hold(m_captured->mutex);
    m_captured->entries.push_back(entry);
  }

 private:
  std::shared_ptr<Captured> m_captured;
};

}  // namespace qhav::log::testing
