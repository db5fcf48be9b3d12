#pragma once
// qhl::Action: a reference-counted completion whose callable runs at most once.
// Every asynchronous operation of the download stack ends by handing one to a
// dispatcher; dropping the last handle of an action that never ran destroys its
// state without running it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace qhl {

template <unsigned N>
class ActionFreeListAllocator;

class Action {
 public:
  class ImplBase {
   public:
    ImplBase() = default;
    ImplBase(const ImplBase&) = delete;
    ImplBase& operator=(const ImplBase&) = delete;
    virtual ~ImplBase() = default;
    // Destroys the callable's state and gives the block back where it came from.
    virtual void DestroyAndFree() noexcept = 0;
    virtual void Invoke() = 0;

    bool done = false;
    std::atomic<uint32_t> refs{0};
  };

  template <class F>
  class Impl : public ImplBase {
   public:
    template <class... Args>
    explicit Impl(Args&&... args) : fn(std::forward<Args>(args)...) {}
    void DestroyAndFree() noexcept override {
      this->~Impl();
      FreeImpl(this);
    }
    void Invoke() override {
      if (done) return;
      // Marked first so that a callable that reaches its own action again
      // (through a copy of the handle) cannot run twice.
      done = true;
      fn();
    }
    F fn;
  };

  template <class F, class A>
  class AllocImpl : public Impl<F> {
   public:
    template <class... Args>
    explicit AllocImpl(const A& allocator, Args&&... args)
        : Impl<F>(std::forward<Args>(args)...), allocator_(allocator) {}
    void DestroyAndFree() noexcept override {
      A allocator(std::move(allocator_));
      this->~AllocImpl();
      allocator.Deallocate(this);
      // `allocator` drops its reference to the list last, after the block is back.
    }

   private:
    A allocator_;
  };

  // Raw blocks for actions: the size rounded up to a multiple of 8 bytes.
  static void* AllocateImpl(size_t size);
  static void FreeImpl(void* block) noexcept;
  static constexpr size_t RoundedSize(size_t size) { return (size + 7) & ~size_t{7}; }

  Action() noexcept = default;
  Action(std::nullptr_t) noexcept {}
  // Takes a block with a count of 0 (fresh) or adds a reference to a shared one.
  explicit Action(ImplBase* impl) noexcept : impl_(impl) {
    if (impl_) impl_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Action(const Action& other) noexcept : Action(other.impl_) {}
  Action(Action&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
  Action& operator=(const Action& other) noexcept {
    if (other.impl_) other.impl_->refs.fetch_add(1, std::memory_order_relaxed);
    Drop(impl_);
    impl_ = other.impl_;
    return *this;
  }
  Action& operator=(Action&& other) noexcept {
    if (this != &other) {
      Drop(impl_);
      impl_ = other.impl_;
      other.impl_ = nullptr;
    }
    return *this;
  }
  ~Action() { Drop(impl_); }

  // An action around a copy of `fn`.
  template <class F>
  static Action Create(F&& fn) {
    Action action;
    Emplace<std::decay_t<F>>(action, std::forward<F>(fn));
    return action;
  }

  // Makes `out` a new action whose callable is a T built from `args` and returns
  // the callable, which lives inside the action (result adaptors keep the
  // operation's outputs there).
  template <class T, class... Args>
  static T* Emplace(Action& out, Args&&... args) {
    void* block = AllocateImpl(sizeof(Impl<T>));
    auto* impl = new (block) Impl<T>(std::forward<Args>(args)...);
    out = Action(impl);
    return &impl->fn;
  }

  // The same with the block taken from a free list.
  template <class T, unsigned N, class... Args>
  static T* Emplace(Action& out, const ActionFreeListAllocator<N>& allocator, Args&&... args) {
    using Block = AllocImpl<T, ActionFreeListAllocator<N>>;
    void* block = allocator.Allocate(sizeof(Block));
    auto* impl = new (block) Block(allocator, std::forward<Args>(args)...);
    out = Action(impl);
    return &impl->fn;
  }

  template <class F, unsigned N>
  static Action Create(const ActionFreeListAllocator<N>& allocator, F&& fn) {
    Action action;
    Emplace<std::decay_t<F>>(action, allocator, std::forward<F>(fn));
    return action;
  }

  void Invoke() const {
    if (impl_) impl_->Invoke();
  }
  void Reset() noexcept {
    Drop(impl_);
    impl_ = nullptr;
  }
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  ImplBase* Get() const noexcept { return impl_; }
  bool HasRun() const noexcept { return impl_ && impl_->done; }

 private:
  static void Drop(ImplBase* impl) noexcept {
    if (impl && impl->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) impl->DestroyAndFree();
  }

  ImplBase* impl_ = nullptr;
};

template <class F>
Action MakeAction(F&& fn) {
  return Action::Create(std::forward<F>(fn));
}

}  // namespace qhl

#include "qhl_dl2/shared/ActionFreeList.h"
