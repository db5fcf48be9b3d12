#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

namespace Corvanta {

// A point in time: signed nanoseconds since 2000-01-01 00:00:00 UTC. The two
// extreme values stand for "before" and "after" every representable time;
// conversions saturate to them.
class Time {
 public:
  // Broken-down UTC time.
  struct Fields {
    int year = 0;        // full year, such as 2016
    int month = 0;       // 1..12
    int day = 0;         // 1..31
    int hour = 0;        // 0..23
    int minute = 0;      // 0..59
    int second = 0;      // 0..60
    int nanosecond = 0;  // 0..999999999
    int weekday = 0;     // 0..6, 0 = Sunday
    int yearDay = 0;     // 0..365

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  static constexpr int64_t kNsPerSecond = 1000000000;
  static constexpr int64_t kUnixSecondsAt2000 = 946684800;
  static constexpr int64_t kFileTimeSecondsAt2000 = 12591158400;
  static constexpr uint64_t kFileTimeAt2000 = 125911584000000000;

  constexpr Time() = default;
  constexpr explicit Time(int64_t ns) : ns_(ns) {}

  constexpr int64_t Ns() const { return ns_; }
  static constexpr Time Min() { return Time(INT64_MIN); }
  static constexpr Time Max() { return Time(INT64_MAX); }

  friend constexpr auto operator<=>(Time, Time) = default;
  friend constexpr Time operator+(Time t, int64_t ns) { return Time(t.ns_ + ns); }
  friend constexpr Time operator-(Time t, int64_t ns) { return Time(t.ns_ - ns); }
  friend constexpr int64_t operator-(Time a, Time b) { return a.ns_ - b.ns_; }

  // Clock. The wall clock is sampled once, at the first use, and then
  // advanced by the monotonic clock, so later changes of the system clock
  // do not move Now().
  static void Initialize();
  static Time Now();
  // Milliseconds of the monotonic clock; wraps after 2^32 ms, so compare
  // two readings by unsigned difference.
  static uint32_t GetTickMs();
  static uint64_t GetTickUs();
  static uint64_t GetTickNs();
  static uint64_t GetTicks();
  static uint64_t GetTickFrequency();
  static uint64_t TicksToNs(uint64_t ticks);

  // Conversions; none reads the clock unless it says so.
  static void ToFields(Time time, Fields* fields);
  static Time FromFields(const Fields& fields);
  // The current UTC hour and minute as a time on 2000-01-01.
  static Time GetTimeOfDay();
  // Offset of the local zone from UTC now, in ns, positive east of Greenwich.
  static int64_t GetLocalOffset();
  static Time ToLocal(Time time);
  static Time FromLocal(Time time);
  static int64_t ToUnixSeconds(Time time);
  static Time FromUnixSeconds(int64_t seconds);
  // 100-ns intervals since 1601-01-01 UTC.
  static uint64_t ToFileTime(Time time);
  static Time FromFileTime(uint64_t fileTime);

  // "Sun, 06 Nov 1994 08:49:37 GMT"; bounded and always terminated.
  static void FormatHttpDate(Time time, char* buffer, size_t size);
  // Accepts the three HTTP date forms; gives Time(0) for text it cannot read.
  static Time ParseHttpDate(const char* text);

 private:
  int64_t ns_ = 0;
};

}  // namespace Corvanta
