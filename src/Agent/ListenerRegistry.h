/*
 * Keeps listener pointers behind a lock and calls them in order; one added twice is called twice,
 * and removing it drops both entries.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace Agent {

// Listeners, called in the order they were added. Not owned.
template <typename Listener>
class ListenerRegistry {
 public:
  virtual ~ListenerRegistry() = default;

  virtual void Notify(const std::function<void(Listener*)>& call) {
    // Calls run on a copy with the lock released, so a listener may add or remove others
    // meanwhile. One removed during a round can still be called in it.
    std::vector<Listener*> current;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      current = listeners_;
    }
    for (Listener* listener : current) call(listener);
  }
  virtual void OnListenerAdded(Listener*) {}

  void AddListener(Listener* listener) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      listeners_.push_back(listener);
    }
    OnListenerAdded(listener);
  }
  void RemoveListener(Listener* listener) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  }

 private:
  std::recursive_mutex mutex_;
  std::vector<Listener*> listeners_;
};

}  // namespace Agent
