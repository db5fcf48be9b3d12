/*
 * Keeps the one process-wide pointer to the current Analytics. Construction and destruction change
 * it under the exclusive lock, while WithInstance runs its callback under the shared one, so an
 * instance cannot go away in the middle of a callback.
 */
#include "src/BootstrapperAnalytics/Analytics.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/log/qhav/Message.h"
#include "src/BootstrapperAnalytics/LogChannels.h"

namespace qha::analytics {
namespace {

// Events hold the lock shared while they use the instance; the instance's
// destruction takes it exclusively, so it waits for them.
std::shared_mutex& InstanceLock() {
  static std::shared_mutex lock;
  return lock;
}

// Atomic because Instance() reads it without taking the lock.
std::atomic<Analytics*> g_current{nullptr};

}  // namespace

Analytics::Analytics(RequestProcessor& processor, const SinkRegistry& registry, const SinkOptions& options)
    : processor_(processor), registry_(registry), options_(options) {
  std::unique_lock<std::shared_mutex> hold(InstanceLock());
  if (g_current.load()) {
    QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_FATAL) << "An Analytics instance already exists";
    std::abort();
  }
  g_current = this;
}

Analytics::~Analytics() {
  std::unique_lock<std::shared_mutex> hold(InstanceLock());
  if (g_current.load() == this) g_current = nullptr;
}

Analytics* Analytics::Instance() { return g_current.load(); }

bool Analytics::WithInstance(const std::function<void(Analytics&)>& use) {
  // Held until `use` returns. A callback that destroyed the instance would wait for its own shared
  // lock.
  std::shared_lock<std::shared_mutex> hold(InstanceLock());
  Analytics* current = g_current.load();
  if (!current) return false;
  use(*current);
  return true;
}

}  // namespace qha::analytics
