#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Corvanta::Lock {

// Holds one reference to an intrusively counted object (anything with AddRef()
// and Release()). Taking a raw pointer adds a reference, like copying one;
// Adopt() takes over a reference the caller already holds without adding one.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}               // NOLINT: implicit, like a raw pointer
  RefPtr(T* object) : m_object(object) {  // NOLINT: implicit, like a raw pointer
    if (m_object != nullptr) {
      m_object->AddRef();
    }
  }
  RefPtr(const RefPtr& other) : RefPtr(other.m_object) {}
  RefPtr(RefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  // A pointer to a derived class converts to one to its base.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}  // NOLINT: implicit, like a raw pointer
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(RefPtr<U>&& other) noexcept : m_object(other.Detach()) {}  // NOLINT: implicit
  ~RefPtr() { Reset(); }

  RefPtr& operator=(RefPtr other) noexcept {
    swap(other);
    return *this;
  }

  // Takes over a reference the caller already holds.
  static RefPtr Adopt(T* object) {
    RefPtr held;
    held.m_object = object;
    return held;
  }
  // Lets go of the object without giving its reference back.
  T* Detach() { return std::exchange(m_object, nullptr); }

  void Reset() {
    if (T* object = std::exchange(m_object, nullptr)) {
      object->Release();
    }
  }
  void swap(RefPtr& other) noexcept { std::swap(m_object, other.m_object); }

  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.m_object == b.m_object; }

 private:
  T* m_object = nullptr;
};

// Makes an object whose count starts at 0 and takes its first reference.
template <typename T, typename... Args>
RefPtr<T> MakeRef(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Corvanta::Lock
