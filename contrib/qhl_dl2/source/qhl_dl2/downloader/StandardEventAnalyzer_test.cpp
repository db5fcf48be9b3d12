/*
 * Feeds pairs of made-up retry events to the analyzer and checks what comes out: the
 * transparentProxy analytic lines, the counters, and the paths handed to the countermeasure. The
 * analyzers read the fixture's now_, so a test decides how far apart two events lie. Captured
 * lines belong to the fixture, not to an analyzer, and so add up across the analyzers made inside
 * one test.
 */
#include "qhl_dl2/downloader/StandardEventAnalyzer.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/testsupport/LogMatch.h"

namespace qhl {
namespace {

constexpr Duration kSecond = kNanosecondsPerSecond;

struct PathRecorder : IStandardCountermeasure {
  std::vector<std::string> paths;
  void EnableTierTwoNoCache(std::string& path) override { paths.push_back(path); }
};

class EventAnalyzerTest : public ::testing::Test {
 protected:
  // The lambda reads now_ through this, so moving now_ also moves the clock of an analyzer that
  // already exists. The analyzer holds a std::mutex and cannot be moved; returning it straight
  // from the constructor call relies on C++17 elision.
  StandardEventAnalyzer Make(uint32_t flags = 1) {
    return StandardEventAnalyzer(flags, [this] { return now_; });
  }
  // A null address or md5 leaves that field out of the map instead of storing an empty text, and a
  // null md5 also turns the error into a failure. Offset and size are fixed, so events pair up
  // unless the path differs.
  static StandardEventAnalyzer::Event Retry(const char* address, const char* md5, bool fallback = false,
                                            const char* path = "data/a.bin") {
    StandardEventAnalyzer::Event e;
    e.path = path;
    e.offset = 100;
    e.size = 50;
    e.fallback = fallback;
    if (address) e.fields[StandardEventAnalyzer::FIELD_ADDRESS] = address;
    if (md5) e.fields[StandardEventAnalyzer::FIELD_MD5] = md5;
    e.fields[StandardEventAnalyzer::FIELD_ERROR] = md5 ? "DOWNLOAD_OK" : "DOWNLOAD_ERR_NOT_AVAILABLE";
    return e;
  }
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& line : analytic_.Lines())
      if (line.text.find("|pattern=transparentProxy") != std::string::npos) out.push_back(line.text);
    return out;
  }

  TimePoint now_ = 1000 * kSecond;
  crv::log::testing::CapturingSink analytic_{0, "analytic"};
  crv::log::testing::CapturingSink log_;
};

TEST_F(EventAnalyzerTest, SameBytesFromAnotherAddressWithinTheWindowIsAProxy) {
  auto analyzer = Make();
  analyzer.AddEvent(Retry("10.0.0.1:80", "aa"), false);
  // 299 s is just inside kWindow, which is 300 s; the table in the next test tries 301 s.
  now_ += 299 * kSecond;
  analyzer.AddEvent(Retry("10.0.0.2:80", "aa"), false);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0],
            "level=WARNING|subsystem=qhl_downloader|pattern=transparentProxy|path=data/a.bin|offset=100|size=50"
            "|status=FLAGGED|host_one=10.0.0.2:80|host_two=10.0.0.1:80|fallback=false");
  EXPECT_TRUE(
      testing::Logged(log_, "Downloader", "transparent proxy data/a.bin: FLAGGED 10.0.0.2:80 10.0.0.1:80 false"));
  EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);

  // The first is matched now; the second pairs with a third.
  analyzer.AddEvent(Retry("10.0.0.3:80", "aa"), false);
  ASSERT_EQ(Reports().size(), 2u);
  // The newest event is host_one. The status goes from FLAGGED to FAILED with the second report on
  // the same path.
  EXPECT_NE(Reports()[1].find("|status=FAILED|host_one=10.0.0.3:80|host_two=10.0.0.2:80"), std::string::npos);
  EXPECT_EQ(analyzer.GetCounters().tier1Failed, 2u);
}

TEST_F(EventAnalyzerTest, PairsThatDoNotShowAProxy) {
  struct Case {
    const char* name;
    uint32_t flags;
    StandardEventAnalyzer::Event first, second;
    Duration apart;
  } cases[] = {
      {"analysis off", 0, Retry("10.0.0.1:80", "aa"), Retry("10.0.0.2:80", "aa"), kSecond},
      {"outside the window", 1, Retry("10.0.0.1:80", "aa"), Retry("10.0.0.2:80", "aa"), 301 * kSecond},
      {"same address", 1, Retry("10.0.0.1:80", "aa"), Retry("10.0.0.1:80", "aa"), kSecond},
      {"different bytes", 1, Retry("10.0.0.1:80", "aa"), Retry("10.0.0.2:80", "bb"), kSecond},
      {"earlier failed", 1, Retry(nullptr, nullptr), Retry("10.0.0.2:80", "aa"), kSecond},
      {"newest failed", 1, Retry("10.0.0.1:80", "aa"), Retry("10.0.0.2:80", nullptr), kSecond},
      {"other path", 1, Retry("10.0.0.1:80", "aa"), Retry("10.0.0.2:80", "aa", false, "b"), kSecond},
  };
  for (const Case& c : cases) {
    auto analyzer = Make(c.flags);
    analyzer.AddEvent(c.first, false);
    now_ += c.apart;
    analyzer.AddEvent(c.second, false);
    // Reports add up over the cases, so once one case has reported, the later ones fail here too;
    // the first name printed is the one to look at.
    EXPECT_TRUE(Reports().empty()) << c.name;
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 0u) << c.name;
    EXPECT_EQ(analyzer.EventCount(), 2u) << c.name;
  }
}

TEST_F(EventAnalyzerTest, OnASetWithFallbackServersAPlainRepeatAsksForTierTwo) {
  auto analyzer = Make();
  PathRecorder countermeasure;
  analyzer.SetCountermeasure(&countermeasure);
  analyzer.AddEvent(Retry("10.0.0.1:80", "aa"), true);
  analyzer.AddEvent(Retry("10.0.0.2:80", "bb"), true);
  analyzer.AddEvent(Retry("10.0.0.3:80", "cc"), true);
  // Three events give two requests, as the first has nothing before it to pair with. The digests
  // all differ, so tier one counts as failed twice without a proxy report.
  EXPECT_EQ(countermeasure.paths, (std::vector<std::string>{"data/a.bin", "data/a.bin"}));
  EXPECT_EQ(analyzer.GetCounters().tier1Failed, 2u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(EventAnalyzerTest, FallbackRepeatsAreCountedByDigestAndAddress) {
  using C = StandardEventAnalyzer::Counters;
  struct Case {
    const char* name;
    StandardEventAnalyzer::Event first, second;
    uint64_t C::*counter;
    bool reported;
  } cases[] = {
      {"tier two fixed it", Retry("10.0.0.1:80", "aa"), Retry("10.0.0.2:80", "bb", true), &C::success, false},
      {"tier two same bytes", Retry("10.0.0.1:80", "aa"), Retry("10.0.0.2:80", "aa", true), &C::tier2Failed, true},
      {"diff other", Retry("10.0.0.1:80", "aa", true), Retry("10.0.0.2:80", "bb", true), &C::diffMD5other, false},
      {"diff same", Retry("10.0.0.1:80", "aa", true), Retry("10.0.0.1:80", "bb", true), &C::diffMD5same, false},
      {"same other", Retry("10.0.0.1:80", "aa", true), Retry("10.0.0.2:80", "aa", true), &C::sameMD5other, true},
      {"same same", Retry("10.0.0.1:80", "aa", true), Retry("10.0.0.1:80", "aa", true), &C::sameMD5same, false},
  };
  for (const Case& c : cases) {
    // Taken anew for each case because analytic_ still holds the reports of the earlier ones.
    size_t before = Reports().size();
    auto analyzer = Make();
    analyzer.AddEvent(c.first, true);
    analyzer.AddEvent(c.second, true);
    C counters = analyzer.GetCounters();
    EXPECT_EQ(counters.*c.counter, 1u) << c.name;
    // Together with the check above, a sum of 1 proves that no other counter moved.
    EXPECT_EQ(counters.success + counters.tier2Failed + counters.diffMD5other + counters.diffMD5same +
                  counters.sameMD5other + counters.sameMD5same + counters.tier1Failed,
              1u)
        << c.name;
    EXPECT_EQ(Reports().size() - before, c.reported ? 1u : 0u) << c.name;
  }
}

TEST_F(EventAnalyzerTest, TheQueueKeepsTheNewest128Events) {
  auto analyzer = Make();
  analyzer.AddEvent(Retry("10.0.0.1:80", "aa"), false);
  // One event and 128 fillers make 129, one more than kMaxEvents, so the first is pushed out. The
  // fillers have another path and cannot pair with data/a.bin.
  for (int i = 0; i < 128; ++i) analyzer.AddEvent(Retry("10.0.0.9:80", "zz", false, "other"), false);
  EXPECT_EQ(analyzer.EventCount(), 128u);
  // The clock has not moved, so it is the eviction and not the window that keeps this from
  // matching the first event.
  analyzer.AddEvent(Retry("10.0.0.2:80", "aa"), false);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace qhl
