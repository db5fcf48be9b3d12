/*
 * Tests the time type in two groups. The conversion tests are tables of exact values, chosen at
 * the points where rounding, saturation or parsing changes its result, and compare in both
 * directions where there is an inverse. The clock tests use the running clocks, so they check
 * differences within a tolerance, or work on a copy of the clock state with made-up tick counts.
 * Tests that depend on the time zone go through a fixture, because TZ belongs to the whole process
 * and must be put back.
 */
#include "base/time/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/time/internal/Clock.h"

namespace Corvanta {
namespace {

using Fields = Time::Fields;

struct FieldsCase {
  int64_t ns;
  Fields fields;
};

// Includes both saturating ends and dates after 2038 and before 1970.
const FieldsCase kFieldsCases[] = {
    {0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
    {-1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
    {510062400500000000, {2016, 2, 29, 12, 0, 0, 500000000, 1, 59}},
    {1267444800000000005, {2040, 2, 29, 12, 0, 0, 5, 3, 59}},
    {-946684800999999750, {1969, 12, 31, 23, 59, 59, 250, 3, 364}},
    {INT64_MAX, {2292, 4, 10, 23, 47, 16, 854775807, 0, 100}},
    {INT64_MIN, {1707, 9, 22, 0, 12, 43, 145224192, 4, 264}},
};

TEST(TimeFields, ConvertsEveryRepresentableTimeBothWays) {
  for (const auto& c : kFieldsCases) {
    SCOPED_TRACE(c.ns);
    Fields f;
    Time::ToFields(Time(c.ns), &f);
    EXPECT_EQ(f, c.fields);
    // The INT64_MIN row comes back through saturation: its floored second, -9223372037, times 10^9
    // is already below the 64-bit range, so FromFields answers Min().
    EXPECT_EQ(Time::FromFields(c.fields).Ns(), c.ns);
  }
}

// The weekday and day of year here do not belong to 29 February 2016, yet the result equals that
// of the correct fields. Month 13 of 1999 is 1 January 2000, hence 0.
TEST(TimeFields, FromFieldsIgnoresWeekdayAndNormalisesOverflowingFields) {
  Fields wrongDays{2016, 2, 29, 12, 0, 0, 500000000, 4, 300};
  EXPECT_EQ(Time::FromFields(wrongDays).Ns(), 510062400500000000);
  Fields month13{1999, 13, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Time::FromFields(month13).Ns(), 0);
}

TEST(TimeFields, FromFieldsSaturatesOutsideTheRange) {
  EXPECT_EQ(Time::FromFields({3000, 1, 1, 0, 0, 0, 0, 0, 0}), Time::Max());
  EXPECT_EQ(Time::FromFields({1000, 1, 1, 0, 0, 0, 0, 0, 0}), Time::Min());
}

TEST(TimeUnixSeconds, ConvertsAndSaturates) {
  struct {
    int64_t ns;
    int64_t unix;
  } toUnix[] = {{0, 946684800}, {-1, 946684799}, {1999999999, 946684801}, {-1000000000, 946684799}};
  // -1 ns and -1000000000 ns both belong to second 946684799, because the division rounds down;
  // truncation would put the first one in 946684800.
  for (const auto& c : toUnix) EXPECT_EQ(Time::ToUnixSeconds(Time(c.ns)), c.unix) << c.ns;

  struct {
    int64_t unix;
    Time time;
  } fromUnix[] = {
      {946684800, Time(0)},
      {0, Time(-946684800000000000)},
      {10170056836, Time(9223372036000000000)},
      {10170056837, Time::Max()},
      {-8276687236, Time(-9223372036000000000)},
      {-8276687237, Time::Min()},
  };
  // The table holds the last second that fits and the first that does not, at each end, so a bound
  // moved by one shows up.
  for (const auto& c : fromUnix) EXPECT_EQ(Time::FromUnixSeconds(c.unix), c.time) << c.unix;
}

TEST(TimeFileTime, ConvertsAndSaturates) {
  EXPECT_EQ(Time::ToFileTime(Time(0)), 125911584000000000u);
  EXPECT_EQ(Time::ToFileTime(Time(-1)), 125911583999999999u);
  EXPECT_EQ(Time::ToFileTime(Time::Min()), 33677863631452241u);
  // Rounding Min() down gives 33677863631452241, one below the lowest file time that FromFileTime
  // converts, so it saturates back to exactly Min().
  EXPECT_EQ(Time::FromFileTime(Time::ToFileTime(Time::Min())), Time::Min());

  struct {
    uint64_t fileTime;
    Time time;
  } cases[] = {
      {125911584000000000u, Time(0)},
      {125911584000000001u, Time(100)},
      {33677863631452242u, Time(-9223372036854775800)},
      {33677863631452241u, Time::Min()},
      {218145304368547758u, Time(9223372036854775800)},
      {218145304368547759u, Time::Max()},
      {0, Time::Min()},
      {UINT64_MAX, Time::Max()},
  };
  for (const auto& c : cases) EXPECT_EQ(Time::FromFileTime(c.fileTime), c.time) << c.fileTime;
}

TEST(TimeHttpDate, FormatsTheFixedLengthForm) {
  char buffer[64];
  Time::FormatHttpDate(Time(0), buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Sat, 01 Jan 2000 00:00:00 GMT");
  // 162573023 seconds before 2000, the date that the parsing tests below read back.
  Time::FormatHttpDate(Time(-162573023000000000), buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Sun, 06 Nov 1994 08:49:37 GMT");

  char small[8];
  // Filled with a non-zero character so that the terminator found afterwards must come from the
  // call. Eight bytes leave room for seven characters of text.
  std::memset(small, 'x', sizeof small);
  Time::FormatHttpDate(Time(0), small, sizeof small);
  EXPECT_STREQ(small, "Sat, 01");
}

// The two-digit years cover both sides of the pivot: 94 is not below 69 and becomes 1994, 05 is
// below it and becomes 2005. Mixed case checks that month names match without regard to case.
TEST(TimeHttpDate, ParsesAllThreeForms) {
  const int64_t nov1994 = -162573023000000000;
  const int64_t nov2005 = 184582177000000000;
  struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov1994},  {"Sunday, 06-Nov-94 08:49:37 GMT", nov1994},
      {"Sun Nov  6 08:49:37 1994", nov1994},       {"sun, 06 NOV 1994 08:49:37 GMT", nov1994},
      {"Sunday, 06-Nov-05 08:49:37 GMT", nov2005}, {"Sun, 06 Nov 2005 08:49:37 GMT", nov2005},
  };
  for (const auto& c : cases) EXPECT_EQ(Time::ParseHttpDate(c.text).Ns(), c.ns) << c.text;
}

// Zero is also the valid time 2000-01-01 00:00:00, so the dated texts here are from 1994: a zero
// can then only mean that the text was refused.
TEST(TimeHttpDate, ShortOrMalformedTextGivesZero) {
  const char* cases[] = {
      nullptr,
      "",
      "Sun",
      "Sun,",
      "Sun, 06 Nov 1994",                  // cut before the time
      "Sun, 06 Nov 1994 08:49",            // cut inside the time
      "Sun Nov  6 08:49:37 19",            // asctime cut inside the year
      "Sunday, 06-Nov-94 08:49:37 GMT+1",  // RFC 850 with the wrong length
      "Sunday 06-Nov-94 08:49:37 GMT",     // RFC 850 without a comma
      "Sun, 06 Xyz 1994 08:49:37 GMT",     // unknown month
      "Sun, xx Nov 1994 08:49:37 GMT",     // no day
      "Sun, 06 Nov 1994 08-49-37 GMT",     // malformed time
  };
  for (const char* text : cases) EXPECT_EQ(Time::ParseHttpDate(text).Ns(), 0) << (text ? text : "(null)");
}

TEST(TimeHttpDate, NeverReadsPastTheEndOfShortText) {
  // Each prefix lives in a heap block of exactly its size, so ASan reports
  // any read past the terminator. A prefix reads as the date once it holds
  // the whole date and time (the first form does not look at its zone), and
  // is refused before that.
  const int64_t nov1994 = -162573023000000000;
  // `shortestRead` follows from the layouts. The first form ends its time at 17 + 8 = 25. The
  // second needs exactly 24 characters from the comma, which is at index 6, so 30. The third needs
  // all 24.
  const struct {
    std::string text;
    size_t shortestRead;
  } forms[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 25},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30},
      {"Sun Nov  6 08:49:37 1994", 24},
  };
  for (const auto& form : forms) {
    for (size_t n = 0; n <= form.text.size(); ++n) {
      std::vector<char> exact(form.text.begin(), form.text.begin() + n);
      exact.push_back('\0');
      // push_back may have reserved more room than needed; spare capacity would hide a read just
      // past the terminator.
      exact.shrink_to_fit();
      EXPECT_EQ(Time::ParseHttpDate(exact.data()).Ns(), n >= form.shortestRead ? nov1994 : 0) << form.text.substr(0, n);
    }
  }
}

TEST(TimeClock, TickMsDifferenceSurvivesTheWrap) {
  // A copy, so the changed scale does not reach the state that the other tests share.
  TimeInternal::ClockState state = TimeInternal::State();
  state.msPerTick = 1e-6;  // nanosecond ticks
  const uint64_t wrapNs = (uint64_t{1} << 32) * 1000000;
  uint32_t before = TimeInternal::TicksToMs(state, wrapNs - 1500 * 1000000ull);
  uint32_t after = TimeInternal::TicksToMs(state, wrapNs + 2500 * 1000000ull);
  EXPECT_GT(before, after);
  // The readings are 2^32 - 1500 and, after the wrap, 2500. Their unsigned difference is 2500 +
  // 1500 = 4000, though the later reading is the smaller number.
  EXPECT_EQ(static_cast<uint32_t>(after - before), 4000u);
}

TEST(TimeClock, NowFollowsTheMonotonicClockFromOneWallClockSample) {
  // Each wall reading is followed at once by a tick reading, so the two intervals cover nearly the
  // same span and can be compared.
  Time a = Time::Now();
  uint64_t t0 = Time::GetTickNs();
  // Elapsed time is what is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Time b = Time::Now();
  uint64_t t1 = Time::GetTickNs();
  EXPECT_GE(b - a, 20 * 1000000);
  // Both clocks advance together, within scheduling noise.
  EXPECT_LT(std::llabs((b - a) - static_cast<int64_t>(t1 - t0)), 5 * 1000000);
  // And the wall clock agrees with the system's.
  int64_t systemNs = (static_cast<int64_t>(::time(nullptr)) - Time::kUnixSecondsAt2000) * Time::kNsPerSecond;
  // ::time() gives whole seconds and may lag by almost one, so the tolerance is two.
  EXPECT_LT(std::llabs(Time::Now().Ns() - systemNs), 2 * Time::kNsPerSecond);
  EXPECT_EQ(Time::GetTickFrequency(), 1000000000u);
  EXPECT_EQ(Time::TicksToNs(1234), 1234u);
}

TEST(TimeClock, InitialisesOnceUnderConcurrentFirstUse) {
  // ctest runs each test in its own process, so this really is the first use
  // there; in a whole-binary run the count must still be 1.
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements never move; each thread writes its own one and
  // needs no lock. The index is captured by value because the loop goes on changing it.
  std::vector<int64_t> bases(16);
  for (size_t i = 0; i < bases.size(); ++i) {
    threads.emplace_back([&bases, i] {
      Time::Now();
      bases[i] = TimeInternal::State().wallBaseNs;
    });
  }
  // All threads must be joined before the bases are read. Equal bases show that every thread saw
  // the same single sample.
  for (auto& t : threads) t.join();
  EXPECT_EQ(TimeInternal::InitializationCount(), 1);
  for (int64_t b : bases) EXPECT_EQ(b, bases[0]);
}

TEST(TimeClock, TimeOfDayKeepsOnlyHourAndMinute) {
  Fields f;
  Time::ToFields(Time::GetTimeOfDay(), &f);
  EXPECT_EQ(f.year, 2000);
  EXPECT_EQ(f.month, 1);
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.second, 0);
  EXPECT_EQ(f.nanosecond, 0);
}

// Saves TZ before each test and restores it afterwards, including the case that it was not set at
// all, so a zone chosen by Use() does not leak into later tests.
class LocalZone : public ::testing::Test {
 protected:
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ again by itself, so each change of the variable is
    // followed by tzset().
    tzset();
  }
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadZone_ = tz != nullptr;
    // Copied into a string, since a later setenv may invalidate the pointer that getenv returned.
    if (tz) saved_ = tz;
  }
  void TearDown() override {
    if (hadZone_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string saved_;
};

TEST_F(LocalZone, OffsetFollowsTheZoneAndDaylightSaving) {
  // A POSIX rule string, which needs no zone database on the machine. Its number counts hours west
  // of Greenwich, so EST5 is -5 h and JST-9 below is +9 h.
  Use("EST5EDT,M3.2.0,M11.1.0");
  struct {
    int64_t unixSeconds;
    int64_t offset;
  } cases[] = {
      {1483236000, -5 * 3600},  // 2017-01-01 02:00 UTC = local 2016-12-31 21:00, after a leap year
      {1451624400, -5 * 3600},  // 2016-01-01 05:00 UTC = local midnight
      {1467331200, -4 * 3600},  // July: daylight saving
  };
  for (const auto& c : cases) EXPECT_EQ(TimeInternal::LocalOffsetSecondsAt(c.unixSeconds), c.offset) << c.unixSeconds;
  Use("JST-9");
  EXPECT_EQ(Time::GetLocalOffset(), 9 * 3600 * Time::kNsPerSecond);
  EXPECT_EQ(Time::ToLocal(Time(0)).Ns(), 9 * 3600 * Time::kNsPerSecond);
  // JST-9 has no daylight saving, so both calls use the same offset and the value returns
  // unchanged.
  EXPECT_EQ(Time::FromLocal(Time::ToLocal(Time(77))).Ns(), 77);
}

}  // namespace
}  // namespace Corvanta
