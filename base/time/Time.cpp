/*
 * Keeps time as nanoseconds since 2000 and converts it to and from calendar fields, Unix seconds,
 * file times and HTTP text. The first use of State() pairs one wall-clock reading with one
 * monotonic reading, and Now() adds the monotonic time elapsed since then to that base.
 * Conversions to coarser units round toward the past through FloorDiv, so that negative counts
 * land in the right second. FromFields, FromUnixSeconds and FromFileTime saturate to Min() or
 * Max() where the result would not fit.
 */
#include "base/time/Time.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/time/internal/Clock.h"

namespace Corvanta {
namespace {

using TimeInternal::ClockState;

// The monotonic clock counts nanoseconds, so one tick is one nanosecond.
constexpr uint64_t kTickNumerator = 1;
constexpr uint64_t kTickDenominator = 1;

uint64_t ReadTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Written once inside call_once and only read after that, so State() can return a reference that
// callers read without a lock.
ClockState g_state;
std::once_flag g_once;
std::atomic<int> g_initCount{0};

void InitializeOnce() {
  ClockState s;
  // The two clocks are read back to back because Now() treats them as the same instant: any delay
  // between the readings stays in its results as a constant offset.
  s.initialTicks = ReadTicks();
  timeval tv;
  gettimeofday(&tv, nullptr);
  s.wallBaseNs = static_cast<int64_t>(tv.tv_sec) * Time::kNsPerSecond + static_cast<int64_t>(tv.tv_usec) * 1000 -
                 Time::kUnixSecondsAt2000 * Time::kNsPerSecond;
  s.nsPerTick = static_cast<double>(kTickNumerator) / static_cast<double>(kTickDenominator);
  s.usPerTick = s.nsPerTick * 0.001;
  s.msPerTick = s.nsPerTick * 1e-6;
  s.secondsPerTick = s.nsPerTick * 1e-9;
  s.ticksPerSecond = static_cast<uint64_t>(1e9 / s.nsPerTick);
  g_state = s;
  g_initCount.fetch_add(1, std::memory_order_relaxed);
}

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 /
// 1000000000 gives 0, corrected to -1, while -1000000000 / 1000000000 is exact and stays -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

namespace TimeInternal {

const ClockState& State() {
  std::call_once(g_once, InitializeOnce);
  return g_state;
}

int InitializationCount() { return g_initCount.load(std::memory_order_relaxed); }

uint32_t TicksToMs(const ClockState& state, uint64_t ticks) {
  // The step through 64 bits matters: converting a double too large for uint32_t directly is
  // undefined, whereas narrowing a uint64_t drops the high bits and gives the wrap after 2^32 ms.
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(ticks) * state.msPerTick));
}

// Offset in force at the given second, not now; 0 if either conversion fails. For 02:00 UTC where
// local time is 21:00 the day before, the difference is -18000 s, also across a year's end.
int64_t LocalOffsetSecondsAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm utc{};
  tm local{};
  if (!gmtime_r(&t, &utc) || !localtime_r(&t, &local)) return 0;
  // Both broken-down forms read back as if they were UTC: their difference
  // is the zone's offset, daylight saving included.
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return static_cast<int64_t>(timegm(&local)) - static_cast<int64_t>(timegm(&utc));
}

}  // namespace TimeInternal

void Time::Initialize() { TimeInternal::State(); }

Time Time::Now() {
  // The state must exist before the ticks are read. With the order reversed, the first call could
  // read a count below initialTicks and the unsigned difference would wrap.
  const ClockState& s = TimeInternal::State();
  uint64_t elapsed = ReadTicks() - s.initialTicks;
  return Time(s.wallBaseNs + static_cast<int64_t>(static_cast<double>(elapsed) * s.nsPerTick));
}

uint32_t Time::GetTickMs() { return TimeInternal::TicksToMs(TimeInternal::State(), ReadTicks()); }

uint64_t Time::GetTickUs() {
  return static_cast<uint64_t>(static_cast<double>(ReadTicks()) * TimeInternal::State().usPerTick);
}

uint64_t Time::GetTickNs() { return TicksToNs(ReadTicks()); }

uint64_t Time::GetTicks() {
  // Forces the base sample first, so that the returned count is not below initialTicks.
  TimeInternal::State();
  return ReadTicks();
}

uint64_t Time::GetTickFrequency() { return TimeInternal::State().ticksPerSecond; }

// The product is computed as a double, which holds whole numbers exactly up to 2^53, about 104
// days of nanosecond ticks.
uint64_t Time::TicksToNs(uint64_t ticks) {
  return static_cast<uint64_t>(static_cast<double>(ticks) * TimeInternal::State().nsPerTick);
}

void Time::ToFields(Time time, Fields* fields) {
  if (!fields) return;
  // Floor division keeps times before 1970 right: -1 ns is the last
  // nanosecond of the previous second, not the first of this one. The full
  // 64-bit range converts; 64-bit time_t holds every second it can reach.
  int64_t secondsSince2000 = FloorDiv(time.ns_, kNsPerSecond);
  int64_t nanosecond = time.ns_ % kNsPerSecond;  // not ns - s * 1e9: that overflows at the minimum
  // The remainder takes the sign of the dividend; adding one second matches it to the floored
  // quotient. For -1 ns it becomes 999999999 of second -1.
  if (nanosecond < 0) nanosecond += kNsPerSecond;
  time_t unixSecond = static_cast<time_t>(secondsSince2000 + kUnixSecondsAt2000);
  tm t{};
  gmtime_r(&unixSecond, &t);
  fields->year = t.tm_year + 1900;
  fields->month = t.tm_mon + 1;
  fields->day = t.tm_mday;
  fields->hour = t.tm_hour;
  fields->minute = t.tm_min;
  fields->second = t.tm_sec;
  fields->nanosecond = static_cast<int>(nanosecond);
  fields->weekday = t.tm_wday;
  fields->yearDay = t.tm_yday;
}

// timegm normalises fields beyond their range, so month 13 of 1999 becomes January 2000. The
// weekday and yearDay members are not read.
Time Time::FromFields(const Fields& f) {
  tm t{};
  t.tm_year = f.year - 1900;
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  int64_t unixSecond = static_cast<int64_t>(timegm(&t));
  int64_t ns;
  if (__builtin_mul_overflow(unixSecond - kUnixSecondsAt2000, kNsPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(f.nanosecond), &ns)) {
    // On overflow the side of 2000 decides which end is meant: year 1000 gives Min(), year 3000
    // gives Max().
    return unixSecond < kUnixSecondsAt2000 ? Min() : Max();
  }
  return Time(ns);
}

Time Time::GetTimeOfDay() {
  Fields f;
  ToFields(Now(), &f);
  f.year = 2000;
  f.month = 1;
  f.day = 1;
  f.second = 0;
  f.nanosecond = 0;
  return FromFields(f);
}

// Asks the system clock rather than Now(), so a changed system clock counts here. ToLocal and
// FromLocal apply this present offset to whatever time they are given.
int64_t Time::GetLocalOffset() {
  return TimeInternal::LocalOffsetSecondsAt(static_cast<int64_t>(::time(nullptr))) * kNsPerSecond;
}

Time Time::ToLocal(Time time) { return time + GetLocalOffset(); }

Time Time::FromLocal(Time time) { return time - GetLocalOffset(); }

int64_t Time::ToUnixSeconds(Time time) { return FloorDiv(time.ns_, kNsPerSecond) + kUnixSecondsAt2000; }

Time Time::FromUnixSeconds(int64_t seconds) {
  // The bounds are the seconds whose nanosecond count still fits 64 bits.
  if (seconds < -8276687236) return Min();
  if (seconds > 10170056836) return Max();
  // The subtraction and product cannot overflow after the checks: 10170056836 - 946684800 =
  // 9223372036 seconds, just under the 64-bit limit in nanoseconds.
  return Time((seconds - kUnixSecondsAt2000) * kNsPerSecond);
}

uint64_t Time::ToFileTime(Time time) {
  return static_cast<uint64_t>(FloorDiv(time.ns_, 100) + static_cast<int64_t>(kFileTimeAt2000));
}

Time Time::FromFileTime(uint64_t fileTime) {
  // Tested before the casts, so huge unsigned values never become negative. The bound is
  // 92233720368547758 intervals below the 2000 value; one interval less, times 100, would pass
  // INT64_MIN.
  if (fileTime < 33677863631452242u) return Min();
  if (fileTime > 218145304368547758u) return Max();
  return Time((static_cast<int64_t>(fileTime) - static_cast<int64_t>(kFileTimeAt2000)) * 100);
}

void Time::FormatHttpDate(Time time, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  Fields f;
  ToFields(time, &f);
  // ToFields yields weekday 0..6 and month 1..12, which keeps both table lookups in range. Fixed
  // tables give English names whatever the locale.
  std::snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdayNames[f.weekday], f.day,
                kMonthNames[f.month - 1], f.year, f.hour, f.minute, f.second);
  buffer[size - 1] = '\0';
}

}  // namespace Corvanta
