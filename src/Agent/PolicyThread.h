#pragma once

#include <atomic>
#include <deque>
#include <functional>

#include "base/lock/RefPtr.h"
#include "base/lock/ThreadSafeQueue.h"
#include "base/thread/Thread.h"
#include "src/Agent/Policy.h"

namespace Agent {

// The "Policy Handler Thread": runs the queued jobs, then every due policy's
// message, then sleeps until the next policy falls due or it is woken.
class PolicyThread {
 public:
  using Runner = std::function<void(const Corvanta::Lock::RefPtr<BaseMessage>&)>;

  // The runner runs one message to its end; `stopping` ends the loop
  // between passes.
  PolicyThread(const Corvanta::Lock::RefPtr<PolicyHandler>& handler, Runner runner, std::atomic<bool>& stopping);
  ~PolicyThread();

  bool Start();
  // Sets stopping, wakes the thread and waits for it to end.
  void Stop();
  // Queues a job and wakes the thread.
  void PostJob(std::function<void()> job);
  // True on the policy thread itself.
  bool IsCurrent() const;

  PolicyHandler& Handler() { return *handler_; }

 private:
  static int32_t Main(void* self);
  void Loop();

  Corvanta::Lock::RefPtr<PolicyHandler> handler_;
  Runner runner_;
  std::atomic<bool>& stopping_;
  Corvanta::Util::ThreadSafeQueue<std::function<void()>> jobs_;
  std::deque<std::function<void()>> batch_;
  Corvanta::Thread::Object* thread_ = nullptr;
  std::atomic<pthread_t> self_{};
};

}  // namespace Agent
