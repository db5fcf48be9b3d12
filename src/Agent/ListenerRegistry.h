#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace Agent {

// Listeners in the order they were added. Notify holds the registry's lock
// while it calls them, so a listener may add or remove listeners (its own
// thread takes the lock again) but the pass goes over the listeners of its start.
template <typename Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;

    virtual void Notify(const std::function<void(Listener&)>& call) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        const std::vector<Listener*> listeners = listeners_;
        for (Listener* listener : listeners)
            if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) call(*listener);
    }
    virtual void OnListenerAdded(Listener& /*listener*/) {}

    void AddListener(Listener* listener) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
        listeners_.push_back(listener);
        OnListenerAdded(*listener);
    }
    void RemoveListener(Listener* listener) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    }

private:
    std::recursive_mutex mutex_;
    std::vector<Listener*> listeners_;
};

}  // namespace Agent
