/*
 * Decides when messages run. CheckDue turns an idle policy busy, the caller runs its message, and
 * Done makes it idle again, so a collected policy needs its Done before it can be collected once
 * more. The handler finds policies by key under its recursive mutex and hands them the clock's
 * time. AddPolicy, Trigger and a short enough SetPeriod also signal the clock, so that the waiting
 * thread makes a new pass.
 */
#include "src/Agent/Policy.h"

#include <algorithm>

namespace Agent {
namespace {

// Widened to 64 bits before the multiplication, as 4294967295 ms times 1000 overflows 32 bits.
uint64_t PeriodUs(uint32_t ms) {
  return static_cast<uint64_t>(std::max<uint32_t>(ms, Policy::kDefaultPeriodMs)) * 1000;
}

// A clock read before a last run that was stamped later counts as no time passed.
uint64_t Elapsed(uint64_t nowUs, uint64_t lastRunUs) { return nowUs > lastRunUs ? nowUs - lastRunUs : 0; }

}  // namespace

Policy::Policy(const Corvanta::Lock::RefPtr<BaseMessage>& message, uint64_t nowUs, uint32_t periodMs)
    : RefCounted(0), lastRunUs(nowUs), periodUs(PeriodUs(periodMs)), message_(message) {}

void Policy::Done(uint64_t nowUs) {
  lastRunUs = nowUs;
  busy = false;
  // A trigger that came while the message ran (from one of its own
  // listeners, say) is kept: the policy runs again in the next pass.
  force = triggeredWhileBusy_;
  triggeredWhileBusy_ = false;
}

// The bound is inclusive: with ms 100, a run 100 ms ago still returns true, and one 101 ms ago
// triggers the policy.
bool Policy::DueIn(uint32_t ms, uint64_t nowUs) {
  if (busy) return true;
  if (Elapsed(nowUs, lastRunUs) <= static_cast<uint64_t>(ms) * 1000) return true;
  Trigger(nowUs);
  return false;
}

void Policy::Trigger(uint64_t nowUs) {
  // Done overwrites both force and lastRunUs, so a trigger during a run needs this flag of its own
  // to survive.
  if (busy) triggeredWhileBusy_ = true;
  // Keeps the unsigned subtraction below from wrapping: at 100 ms on the clock with a 60 s period
  // the last run becomes 0.
  if (nowUs < periodUs)
    lastRunUs = 0;
  else
    lastRunUs = std::min(lastRunUs, nowUs - periodUs);
  force = true;
}

void Policy::SetPeriod(uint32_t ms, uint64_t nowUs) {
  const uint32_t p = std::max<uint32_t>(ms, kDefaultPeriodMs);
  // A policy last run 2 s ago that goes from 300 s to 500 ms is triggered here; one run 100 ms ago
  // just gets the new period.
  if (static_cast<uint64_t>(p) * 1000 < periodUs) DueIn(p, nowUs);
  periodUs = static_cast<uint64_t>(p) * 1000;
}

bool Policy::CheckDue(uint64_t nowUs, uint32_t& waitMs) {
  const uint64_t elapsed = Elapsed(nowUs, lastRunUs);
  uint64_t wait = periodUs / 1000;
  bool due = false;
  if (!busy) {
    // The comparison is strict: when elapsed equals the period the policy is not due and the wait
    // is 0. A due or busy policy reports a whole period as its wait.
    if (force || periodUs < elapsed) {
      busy = true;
      due = true;
    } else {
      wait = (periodUs - elapsed) / 1000;
    }
  }
  waitMs = static_cast<uint32_t>(std::min<uint64_t>(wait, PolicyClock::kForever));
  return due;
}

bool Policy::EarlierDue(const Corvanta::Lock::RefPtr<Policy>& a, const Corvanta::Lock::RefPtr<Policy>& b) {
  return a->lastRunUs + a->periodUs < b->lastRunUs + b->periodUs;
}

PolicyHandler::PolicyHandler(std::shared_ptr<PolicyClock> clock)
    : RefCounted(0), clock_(clock ? std::move(clock) : std::make_shared<SystemPolicyClock>()) {}

Corvanta::Lock::RefPtr<Policy> PolicyHandler::MakePolicy(const Corvanta::Lock::RefPtr<BaseMessage>& message,
                                                         uint32_t periodMs) {
  return Corvanta::Lock::RefPtr<Policy>(new Policy(message, clock_->NowUs(), periodMs));
}

void PolicyHandler::AddPolicy(const PolicyKey& key, const Corvanta::Lock::RefPtr<Policy>& policy) {
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto it = table_.find(key);
    if (it != table_.end())
      it->second = policy;
    else
      table_.emplace(key, policy);
  }
  clock_->Signal();
}

void PolicyHandler::RemovePolicy(const PolicyKey& key) {
  // Declared before the guard because locals are destroyed in reverse order.
  Corvanta::Lock::RefPtr<Policy> removed;  // released after the mutex
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  auto it = table_.find(key);
  if (it == table_.end()) return;
  removed = it->second;
  table_.erase(it);
}

void PolicyHandler::Clear() {
  std::map<PolicyKey, Corvanta::Lock::RefPtr<Policy>> table;  // released after the mutex
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  table.swap(table_);
}

Corvanta::Lock::RefPtr<Policy> PolicyHandler::FindPolicy(const PolicyKey& key) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  auto it = table_.find(key);
  return it == table_.end() ? Corvanta::Lock::RefPtr<Policy>() : it->second;
}

void PolicyHandler::Trigger(const PolicyKey& key) {
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto it = table_.find(key);
    if (it == table_.end() || !it->second) return;
    it->second->Trigger(clock_->NowUs());
  }
  clock_->Signal();
}

void PolicyHandler::SetPeriod(const PolicyKey& key, uint32_t ms) {
  bool wake;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto it = table_.find(key);
    if (it == table_.end() || !it->second) return;
    it->second->SetPeriod(ms, clock_->NowUs());
    // Compared with the wait of the last collection: 500 ms against a wait of 300000 ms wakes the
    // thread, 900000 ms does not.
    wake = it->second->periodUs < static_cast<uint64_t>(nextWait_) * 1000;
  }
  if (wake) clock_->Signal();
}

// Sends no signal, so a policy made due here is picked up at the next pass.
bool PolicyHandler::DueIn(const PolicyKey& key, uint32_t ms) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  auto it = table_.find(key);
  if (it == table_.end() || !it->second) return true;
  return it->second->DueIn(ms, clock_->NowUs());
}

void PolicyHandler::CollectDue(std::vector<Corvanta::Lock::RefPtr<Policy>>& due) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  nextWait_ = PolicyClock::kForever;
  // One reading serves the whole table, so policies are judged at the same instant.
  const uint64_t now = clock_->NowUs();
  for (auto& [key, policy] : table_) {
    if (!policy) continue;
    uint32_t wait = 0;
    if (policy->CheckDue(now, wait)) due.push_back(policy);
    nextWait_ = std::min(nextWait_, wait);
  }
}

// Works on the policy itself, not its key, so it also completes one that was removed or replaced
// during its run.
void PolicyHandler::Done(const Corvanta::Lock::RefPtr<Policy>& policy) {
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    policy->Done(clock_->NowUs());
  }
  if (policy->Message()) policy->Message()->Reset();
}

uint32_t PolicyHandler::NextWait() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return nextWait_;
}

}  // namespace Agent
