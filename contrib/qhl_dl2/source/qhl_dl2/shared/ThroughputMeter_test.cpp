/*
 * Checks the meter's averages and the penalty delays of BackoffState with made-up time points, so
 * no test sleeps or reads a clock. The expected numbers rest on the default parameters of both
 * types.
 */
#include "qhl_dl2/shared/ThroughputMeter.h"

#include <gtest/gtest.h>

#include "qhl_dl2/shared/BackoffState.h"

namespace qhl {
namespace {

constexpr Duration kMs = kNanosecondsPerMillisecond;
constexpr Duration kUs = 1000;
constexpr Duration kS = kNanosecondsPerSecond;

TEST(ThroughputMeterTest, PlainAverageWhileYoung) {
  ThroughputMeter m;
  m.Add(1000000, 500 * kMs, 0);
  EXPECT_DOUBLE_EQ(m.rate, 2000000.0);

  ThroughputMeter sub;
  sub.Add(1000, 500 * kUs, 7);  // no whole millisecond yet
  EXPECT_DOUBLE_EQ(sub.rate, 0.0);
  EXPECT_EQ(sub.sampleTime, 7);
}

TEST(ThroughputMeterTest, HalfLifeOfFiveSecondsAfterTheWarmUp) {
  ThroughputMeter m;
  m.Add(4000000, 2 * kS, 0);
  ASSERT_DOUBLE_EQ(m.rate, 2000000.0);
  // The meter stands at exactly 2 s, which is no longer below kWarmUp, so this sample is weighted:
  // 0 * 0.5 + 0.5 * 2000000 = 1000000.
  m.Add(0, 5 * kS, 0);
  EXPECT_NEAR(m.rate, 1000000.0, 1e-6);

  Duration before = m.elapsed;
  m.Add(0, 40 * kUs, 0);  // too short to weigh, but it still counts
  EXPECT_NEAR(m.rate, 1000000.0, 1e-6);
  EXPECT_EQ(m.elapsed, before + 40 * kUs);
}

TEST(ThroughputMeterTest, EverySampleCountsItsBytes) {
  ThroughputMeter m;
  m.Add(1000, 10 * kUs, 0);
  m.Add(1000, 10 * kUs, 0);
  EXPECT_EQ(m.bytes, 2000u);
}

TEST(BackoffStateTest, DelaysDoubleToTheMaximumAndRestartAfterAQuietPeriod) {
  BackoffParameters p;
  BackoffState s;
  EXPECT_FALSE(s.IsBlocked(p, 0));
  // Doubling 80 would give 160, which the maximum cuts to 120.
  const Duration expected[] = {5, 10, 20, 40, 80, 120};
  TimePoint now = 1000 * kS;
  for (Duration seconds : expected) {
    s.Penalize(p, now, 1.0);
    EXPECT_EQ(s.until - now, seconds * kS);
    EXPECT_TRUE(s.IsBlocked(p, now + seconds * kS - 1));
    EXPECT_FALSE(s.IsBlocked(p, now + seconds * kS));
    now += 60 * kS;
  }
  // The loop left now 60 s past the last penalty; taking that off puts this one 901 s after it.
  now += 901 * kS - 60 * kS;
  s.Penalize(p, now, 1.0);
  EXPECT_EQ(s.until - now, 5 * kS);
}

TEST(BackoffStateTest, MultiplierScalesAndLongRunsNeverWrap) {
  BackoffParameters p;
  BackoffState s;
  TimePoint now = 0;
  // The multiplier scales the maximum too: 120 s becomes 1200 s.
  const Duration expected[] = {50, 100, 200, 400, 800, 1200};
  for (Duration seconds : expected) {
    s.Penalize(p, now, 10.0);
    EXPECT_EQ(s.until - now, seconds * kS);
    now += kS;
  }
  // Doubling this often would overflow 64 bits if the delay were not bounded.
  for (int i = 0; i < 200; ++i) {
    s.Penalize(p, now, 10.0);
    ASSERT_EQ(s.until - now, 1200 * kS);
    now += kS;
  }
}

TEST(BackoffStateTest, QuietPeriodForgetsPenalties) {
  BackoffParameters p;
  BackoffState s;
  s.Penalize(p, 0, 1.0);
  s.Penalize(p, kS, 1.0);
  EXPECT_FALSE(s.IsBlocked(p, kS + 900 * kS));
  EXPECT_EQ(s.count, 0u);
}

}  // namespace
}  // namespace qhl
