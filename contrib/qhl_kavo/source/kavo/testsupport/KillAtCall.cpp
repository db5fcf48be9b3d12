/*
 * Interposes rename and pwrite so that a test process can be killed at an exact call. KillAt fills
 * one process-wide plan, which both wrappers consult through Due before passing the call on to the
 * next definition of the function. A match ends the process either before the real call or after
 * it succeeded.
 */
#include "kavo/testsupport/KillAtCall.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace kavo::test {
namespace {

// `call` is the arming switch: -1 matches no KillCall, so the other fields count only while it
// holds a kind.
struct Plan {
  std::atomic<int> call{-1};
  char suffix[256] = {};
  std::atomic<uint32_t> left{0};
  bool after = false;
};

Plan& TheGlobalPlan() {
  static Plan plan;
  return plan;
}

bool EndsWith(const char* text, const char* suffix) {
  const size_t n = std::strlen(text), m = std::strlen(suffix);
  return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}

// True when this call is the one to die at.
bool Due(KillCall call, const char* path) {
  Plan& plan = TheGlobalPlan();
  if (plan.call.load(std::memory_order_acquire) != static_cast<int>(call)) return false;
  if (path == nullptr || !EndsWith(path, plan.suffix)) return false;
  // Counts down on matching calls only: with nth = 2 the first match takes 2 to 1 and passes, the
  // second sees 1 and is due.
  return plan.left.fetch_sub(1) == 1;
}

bool DueForDescriptor(KillCall call, int fd) {
  // Checked before the readlink, so that writes cost little while no pwrite kill is armed.
  if (TheGlobalPlan().call.load(std::memory_order_acquire) != static_cast<int>(call)) return false;
  char link[64], target[1024];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink does not terminate its result; the size passed above keeps a byte free for this.
  target[n] = 0;
  return Due(call, target);
}

[[noreturn]] void Die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void KillAt(KillCall call, const char* pathSuffix, uint32_t nth, bool afterTheCall) {
  Plan& plan = TheGlobalPlan();
  // Disarmed while the fields change; the release store at the end publishes them to the acquire
  // load in Due.
  plan.call.store(-1, std::memory_order_release);
  std::snprintf(plan.suffix, sizeof plan.suffix, "%s", pathSuffix);
  plan.left.store(nth);
  plan.after = afterTheCall;
  plan.call.store(static_cast<int>(call), std::memory_order_release);
}

void Disarm() { TheGlobalPlan().call.store(-1, std::memory_order_release); }

}  // namespace kavo::test

using kavo::test::KillCall;

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = kavo::test::Next<int (*)(const char*, const char*)>("rename");
  const bool due = kavo::test::Due(KillCall::kRename, from);
  if (due && !kavo::test::TheGlobalPlan().after) kavo::test::Die();
  const int result = real(from, to);
  // Reached while due only when `after` is set; a failed rename does not kill, though its count is
  // spent.
  if (due && result == 0) kavo::test::Die();
  return result;
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static auto real = kavo::test::Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const bool due = kavo::test::DueForDescriptor(KillCall::kPwrite, fd);
  if (due && !kavo::test::TheGlobalPlan().after) kavo::test::Die();
  const ssize_t result = real(fd, buffer, size, offset);
  if (due && result >= 0) kavo::test::Die();
  return result;
}
