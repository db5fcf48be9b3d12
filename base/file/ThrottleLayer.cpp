/*
 * Slows reads to a fixed byte rate by keeping one time debt for the whole process. Each read adds
 * the time its bytes should have taken, subtracts the time it did take, and sleeps once the sum is
 * large enough.
 */
#include "base/file/ThrottleLayer.h"

#include <mutex>

#include "base/lock/Mutex.h"
#include "base/thread/Thread.h"
#include "base/time/Time.h"

namespace Corvanta::File {
namespace {

constexpr int64_t kMinDebtNs = -1000000000LL;
constexpr int64_t kSleepThresholdNs = 10000000LL;

Lock::Mutex& DebtLock() {
  // Never deleted, so threads still reading during process exit find a live mutex.
  static Lock::Mutex* lock = new Lock::Mutex;
  return *lock;
}
int64_t g_debtNs = 0;

bool TimedRead(Layer* self, Request& request) {
  const Time start = Time::Now();
  bool ok = Dispatch(self->lower, request);
  const int64_t elapsed = Time::Now() - start;

  const float owedSeconds = static_cast<float>(request.count) / static_cast<float>(kThrottleBytesPerSecond);
  const int64_t owedNs = static_cast<int64_t>(owedSeconds * 1e9f);
  int64_t sleepMs = 0;
  {
    std::lock_guard<Lock::Mutex> guard(DebtLock());
    g_debtNs += owedNs - elapsed;
    // Slow reads earn credit, capped at one second so that a long stall cannot pay for a long
    // burst.
    if (g_debtNs < kMinDebtNs) g_debtNs = kMinDebtNs;
    if (g_debtNs > kSleepThresholdNs) {
      // Whole milliseconds are paid and the rest carried over: 12345678 ns sleeps 12 ms and leaves
      // 345678. Subtracting under the lock keeps two threads from sleeping off the same debt.
      sleepMs = g_debtNs / 1000000;
      g_debtNs -= sleepMs * 1000000;
    }
  }
  // Sleeping outside the lock lets other readers book their time meanwhile.
  if (sleepMs > 0) Thread::Sleep(static_cast<uint32_t>(sleepMs));
  return ok;
}

bool PassDown(Layer* self, Request& request) { return Dispatch(self->lower, request); }
bool Succeed(Layer*, Request&) { return true; }

constexpr OperationTable MakeThrottleTable() {
  OperationTable table{};
  for (auto& slot : table.slots) slot = PassDown;
  table.slots[SlotOf(OP_IS_SPARSE_SUPPORTED)] = nullptr;
  table.slots[SlotOf(OP_SET_SPARSE)] = nullptr;
  table.slots[SlotOf(OP_SET_ZERO_RANGE)] = nullptr;
  table.slots[SlotOf(OP_READ)] = TimedRead;
  table.slots[SlotOf(OP_READ_AT)] = TimedRead;
  table.slots[SlotOf(OP_SHUTDOWN)] = Succeed;
  return table;
}

constexpr OperationTable kThrottleTable = MakeThrottleTable();

}  // namespace

const OperationTable* ThrottleLayerTable() { return &kThrottleTable; }

int64_t GetThrottleDebt() {
  std::lock_guard<Lock::Mutex> guard(DebtLock());
  return g_debtNs;
}

void ResetThrottleDebt() {
  std::lock_guard<Lock::Mutex> guard(DebtLock());
  g_debtNs = 0;
}

}  // namespace Corvanta::File
