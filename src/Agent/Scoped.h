#pragma once

#include <type_traits>
#include <utility>

namespace Agent {

// Holds one reference to an object derived from Corvanta::Lock::RefCounted.
// Objects of the Agent client start with no reference; the first Scoped owns them.
template <typename T>
class Scoped {
public:
    Scoped() = default;
    Scoped(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    Scoped(const Scoped& other) : Scoped(other.object_) {}
    // A Scoped of a derived class converts to one of its base.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Scoped(const Scoped<U>& other) : Scoped(other.Get()) {}
    Scoped(Scoped&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ~Scoped() { Reset(); }

    Scoped& operator=(const Scoped& other) {
        Assign(other.object_);
        return *this;
    }
    Scoped& operator=(T* object) {
        Assign(object);
        return *this;
    }
    Scoped& operator=(Scoped&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }

    void Reset() {
        if (T* old = std::exchange(object_, nullptr)) old->Release();
    }
    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    // The new reference is taken before the old one goes, so assigning an
    // object that only the old one keeps alive is safe.
    void Assign(T* object) {
        if (object == object_) return;
        if (object) object->AddRef();
        T* old = std::exchange(object_, object);
        if (old) old->Release();
    }

    T* object_ = nullptr;
};

}  // namespace Agent
