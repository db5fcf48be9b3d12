#pragma once

#include <mutex>

namespace qhav::log {

class Mutex {
 public:
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual ~Mutex() = default;
};

// Deliberately not recursive: a sink that logs into the logger calling it
// is a bug, and deadlocking shows it at once.
class LogMutex : public Mutex {
 public:
  void lock() override { m_mutex.lock(); }
  void unlock() override { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

}  // namespace qhav::log
