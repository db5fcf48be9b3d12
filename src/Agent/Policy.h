#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "src/Agent/BaseMessage.h"
#include "src/Agent/PolicyClock.h"
#include "src/Agent/PolicyKey.h"

namespace Agent {

// A message and its schedule: due when its period has passed since its last
// run, or at once when forced. Times are microseconds of the policy clock;
// the arithmetic is unsigned. The fields are the handler's to guard: call the
// operations under its mutex (the handler's own operations do).
class Policy : public Corvanta::Lock::RefCounted {
 public:
  static constexpr uint32_t kDefaultPeriodMs = 100;

  // Forced, last run now, period max(ms, 100) milliseconds (compared
  // unsigned, so 4294967295 stays: such a policy runs only when made due).
  Policy(const Corvanta::Lock::RefPtr<BaseMessage>& message, uint64_t nowUs, uint32_t periodMs = kDefaultPeriodMs);

  // Last run now, idle again; the caller then resets the message.
  void Done(uint64_t nowUs);
  // Makes the policy due unless it is busy or ran within the last ms; false
  // when it made it due.
  bool DueIn(uint32_t ms, uint64_t nowUs);
  void Trigger(uint64_t nowUs);
  // A shorter period makes a policy that has not run within it due.
  void SetPeriod(uint32_t ms, uint64_t nowUs);
  // True (and busy) when due; else the milliseconds until it is.
  bool CheckDue(uint64_t nowUs, uint32_t& waitMs);
  static bool EarlierDue(const Corvanta::Lock::RefPtr<Policy>& a, const Corvanta::Lock::RefPtr<Policy>& b);

  const Corvanta::Lock::RefPtr<BaseMessage>& Message() const { return message_; }
  bool busy = false;
  bool force = true;
  uint64_t lastRunUs;
  uint64_t periodUs;

 private:
  Corvanta::Lock::RefPtr<BaseMessage> message_;
  bool triggeredWhileBusy_ = false;
};

// The table of policies and the wake-up of the thread that runs them.
class PolicyHandler : public Corvanta::Lock::RefCounted {
 public:
  // A null clock means the system's.
  explicit PolicyHandler(std::shared_ptr<PolicyClock> clock = nullptr);

  PolicyClock& Clock() { return *clock_; }
  // A policy stamped with the clock's now.
  Corvanta::Lock::RefPtr<Policy> MakePolicy(const Corvanta::Lock::RefPtr<BaseMessage>& message,
                                            uint32_t periodMs = Policy::kDefaultPeriodMs);

  // Replaces (and releases) any policy under the key, then wakes the thread.
  void AddPolicy(const PolicyKey& key, const Corvanta::Lock::RefPtr<Policy>& policy);
  void RemovePolicy(const PolicyKey& key);
  // Empties the table. Messages may hold what holds the handler, so the
  // owner clears it when it shuts down.
  void Clear();
  Corvanta::Lock::RefPtr<Policy> FindPolicy(const PolicyKey& key);
  void Trigger(const PolicyKey& key);
  // Wakes the thread when the new period is shorter than its current wait.
  void SetPeriod(const PolicyKey& key, uint32_t ms);
  // Policy::DueIn on the key's policy; true when there is none.
  bool DueIn(const PolicyKey& key, uint32_t ms);
  // Marks the due policies busy and appends them; sets NextWait.
  void CollectDue(std::vector<Corvanta::Lock::RefPtr<Policy>>& due);
  // Policy::Done, then the message's Reset.
  void Done(const Corvanta::Lock::RefPtr<Policy>& policy);

  // Milliseconds until the next policy falls due as of the last
  // collection; PolicyClock::kForever when none waits.
  uint32_t NextWait();
  void Signal() { clock_->Signal(); }
  std::recursive_mutex& Mutex() { return mutex_; }

 private:
  std::shared_ptr<PolicyClock> clock_;
  std::recursive_mutex mutex_;
  uint32_t nextWait_ = 100;
  std::map<PolicyKey, Corvanta::Lock::RefPtr<Policy>> table_;
};

}  // namespace Agent
