/*
 * Drives the reporting functions from call to wire and compares what a test collector receives:
 * how many requests, in which order and with which fields. Most tests open a block, create an
 * AnalyticsManager in it, make their calls and close the block; the manager's destruction sends
 * what is still queued, so requests are read after the closing brace. The calls share one state
 * per process, so their order within a test decides which session id, step and state name a later
 * request carries. Setup sessions start with a pageview and a session event, launcher sessions
 * with the session event alone, and the expected counts and indexes build on that.
 */
#include "src/BootstrapperAnalytics/EventApi.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "src/BootstrapperAnalytics/PerformRequest.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"

namespace qha::analytics {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Every test starts with a default collector already running; one that needs other options resets
// collector_ and calls StartCollector again.
class EventApiTest : public testing::AnalyticsTestbed {
 protected:
  void SetUp() override {
    AnalyticsTestbed::SetUp();
    StartCollector();
  }

  // The requests of the run, once the manager's destruction has sent them all.
  std::vector<peers::CollectedRequest> Sent() { return collector_->Requests(); }

  // The decoded fields without the timestamp, whose value is the clock's.
  static Fields WithoutTimestamp(const peers::CollectedRequest& r) {
    // The remaining fields keep their order, so a comparison with the result checks names, values,
    // order and duplicates together.
    Fields fields;
    for (const auto& f : r.fields)
      if (f.first != "timestamp") fields.push_back(f);
    return fields;
  }
};

TEST_F(EventApiTest, ASetupSessionSendsGenerateThenPageviewThenSession) {
  {
    // The inner block sets the manager's lifetime: Sent() may only be read once it has closed, or
    // requests could still be queued.
    AnalyticsManager manager;
    SetClientId("client-7");
    StartSession(true, "enUS", "US", "  42x", false, true, "qhav");
  }
  auto sent = Sent();
  // This has to be an ASSERT, because the lines below index into the vector and a short one would
  // be read past its end.
  ASSERT_EQ(sent.size(), 3u);

  EXPECT_EQ(sent[0].target, "/submit/QHAV_APP");
  EXPECT_EQ(sent[0].decodedType, "QHAV.BI.SessionGenerate");
  EXPECT_EQ(WithoutTimestamp(sent[0]), (Fields{{"session_id", "42"}, {"uuid", kUserUuid}}));
  ASSERT_TRUE(sent[0].Field("timestamp"));
  // The bound is a moment in September 2020 in microseconds; a clock reading in seconds or
  // milliseconds would be far smaller and fail here.
  EXPECT_GT(std::stoull(*sent[0].Field("timestamp")), 1600000000000000ull);

  EXPECT_EQ(sent[1].target, "/collect");
  EXPECT_EQ(sent[1].Header("Content-Type"), "text/plain");
  // The value of "z" is not predictable, so it is compared with itself and only its presence and
  // place are checked. The other values stay percent-encoded: "%2Fsetup-start%2F" is
  // "/setup-start/".
  EXPECT_EQ(sent[1].fields, (Fields{{"v", "1"},
                                    {"tid", DefaultEndpoints().trackingId},
                                    {"cid", "client-7"},
                                    {"z", sent[1].Field("z").value_or("?")},
                                    {"an", "%2FAPP%2Fbootstrapper"},
                                    {"av", "1.15.0.2916"},
                                    {"ul", "enUS"},
                                    {"t", "pageview"},
                                    {"dh", "US." + DefaultEndpoints().documentHost},
                                    {"dp", "%2Fsetup-start%2F"}}));

  EXPECT_EQ(sent[2].decodedType, "QHAV.BI.BootstrapperSession");
  EXPECT_EQ(WithoutTimestamp(sent[2]), (Fields{{"session_id", "42"},
                                               {"step", "setup-start"},
                                               {"uuid", kUserUuid},
                                               {"game_uid", "qhav"},
                                               {"game_locale", "enUS"},
                                               {"bootstrapper_version", "2916"},
                                               {"is_igr_mode", "false"}}));
}

TEST_F(EventApiTest, ALauncherSessionHasNoPageviewButItsInstallStepsDo) {
  {
    AnalyticsManager manager;
    SetClientId("c");
    StartSession(false, "deDE", "EU", "9", true, false, "qhav");
    // One call gives two requests, the install report and a pageview whose path is the page with a
    // slash on both sides. Both builds are -1, so the report's field list below has no agent
    // version.
    ReportInstallStep("install-landing", "install/landing", -1, -1);
    EndSession();
  }
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Field("step"), "launcher-start");
  EXPECT_EQ(sent[0].Field("is_igr_mode"), "true");
  EXPECT_EQ(sent[1].decodedType, "QHAV.BI.BootstrapperInstallReport");
  EXPECT_EQ(WithoutTimestamp(sent[1]),
            (Fields{{"session_id", "9"}, {"step", "install-landing"}, {"is_bootstapper_setup", "false"}}));
  EXPECT_EQ(sent[2].Field("dp"), "%2Finstall%2Flanding%2F");
  EXPECT_EQ(sent[2].Field("dh"), "EU." + DefaultEndpoints().documentHost);
  EXPECT_EQ(sent[3].Field("step"), "launcher-stop");
  EXPECT_EQ(sent[3].Field("game_locale"), "deDE");
}

TEST_F(EventApiTest, AGameSpecificSetupReportsConversionSteps) {
  // The settings are loaded before the session starts, since the same setup flag yields "setup-"
  // steps in the other tests and "conversion-" steps here.
  LoadSettings(true);
  {
    AnalyticsManager manager;
    SetClientId("c");
    StartSession(false, "enUS", "US", "1", false, true, "game");
    ReportInstallStep("install-landing", "install/landing", 7, -1);
  }
  // Restored before the first ASSERT, which would leave the function on failure and let these
  // settings leak into later tests.
  LoadSettings(false);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Field("dp"), "%2Fconversion-start%2F");
  EXPECT_EQ(sent[1].Field("step"), "conversion-start");
  EXPECT_EQ(sent[2].Field("retail_agent_version"), "7");
  EXPECT_FALSE(sent[2].Field("beta_agent_version"));
}

TEST_F(EventApiTest, SessionTextsAreReadLikeAnUnsignedNumberOnAStream) {
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "
  // 42x" gives 42. Text without anything to read gives the largest 64-bit value, as does a number
  // too big to fit, while a wrong first character gives 0.
  const struct {
    const char* text;
    uint64_t id;
  } cases[] = {
      {"12345", 12345},
      {"  42x", 42},
      {"", 18446744073709551615ull},
      {"   ", 18446744073709551615ull},
      {"x42", 0},
      {"99999999999999999999", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    StartSession(false, "enUS", "US", c.text, false, true, "qhav");
    EXPECT_EQ(GetContext().session_id, c.id) << '"' << c.text << '"';
  }
  EXPECT_TRUE(Sent().empty()) << "without a manager nothing is sent";
}

TEST_F(EventApiTest, AnErrorCarriesTheLastStepAndTheStateAndKindZeroAlsoAnEvent) {
  {
    AnalyticsManager manager;
    SetClientId("c");
    // Sent before any state is set, to pin down the start values: step "Unknown", an empty state
    // name and session id 4294967295, which is 2^32 - 1.
    SendErrorEvent("E_EARLY", ERROR_INVISIBLE, "ctx");
    SetBootstrapperState("STATE_UPDATE_BOOTSTRAPPER");
    ReportSelfPatch(3001);
    ReportError(ERROR_IMPRESSION, "E_SHOWN", "");
    ReportError(ERROR_CLICK_THROUGH, "E_HELP", "");
    // An empty message sends no request, which is why five calls after SetClientId that could
    // report give only four; the text is still logged, as the last check shows.
    ReportError(ERROR_INVISIBLE, "", "nothing without a message");
  }
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  // Before StartSession the context is the initial one and no version is known.
  EXPECT_EQ(WithoutTimestamp(sent[0]), (Fields{{"session_id", "4294967295"},
                                               {"step", "Unknown"},
                                               {"error_type", "bootstrapper error-invisible"},
                                               {"error_message", "E_EARLY"},
                                               {"context", "ctx"},
                                               {"bootstrapper_version", "2916"},
                                               {"bootstrapper_state", ""}}));
  EXPECT_EQ(WithoutTimestamp(sent[1]),
            (Fields{{"session_id", "4294967295"}, {"old_version", "2916"}, {"new_version", "3001"}}));
  // The error carries the step current when it was reported: "Unknown" for the first one,
  // "selfupdate" after the state change and the self patch.
  EXPECT_EQ(sent[2].Field("step"), "selfupdate");
  EXPECT_EQ(sent[2].Field("error_type"), "bootstrapper error-impression");
  EXPECT_EQ(sent[2].Field("bootstrapper_state"), "STATE_UPDATE_BOOTSTRAPPER");
  // Kind 0's hit is dropped: before StartSession there is no version to send.
  EXPECT_EQ(LogTexts("Analytics_MP"),
            (std::vector<std::string>{"Pre-dispatch validation failed: [Header] missing application version"}));
  EXPECT_EQ(sent[3].Field("error_type"), "bootstrapper error-click-through");
  EXPECT_EQ(LogTexts("Main").back(), "Reporting error string:  additionalInfo: nothing without a message");
}

TEST_F(EventApiTest, AnErrorImpressionEventHit) {
  {
    AnalyticsManager manager;
    SetClientId("c");
    StartSession(false, "enUS", "US", "5", false, false, "qhav");
    // Kind 0 gives two requests, the error report and an event hit. StartSession has run by now,
    // so the hit has its version field "av" and is not dropped.
    ReportError(ERROR_IMPRESSION, "E_DISK FULL", "");
  }
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].decodedType, "QHAV.BI.BootstrapperError");
  EXPECT_EQ(sent[1].Field("step"), "launcher-start");
  const auto& hit = sent[2];
  const std::vector<std::string> names = hit.FieldNames();
  // Compares the names as a list, so an extra, missing or moved field fails even where its value
  // is not checked.
  EXPECT_EQ(names, (std::vector<std::string>{"v", "tid", "cid", "z", "an", "av", "ul", "t", "ec", "ea", "el"}));
  EXPECT_EQ(hit.Field("t"), "event");
  EXPECT_EQ(hit.Field("ec"), "App_Error");
  EXPECT_EQ(hit.Field("ea"), "error-impression");
  // The space has to arrive as "%20", not as "+".
  EXPECT_EQ(hit.Field("el"), "E_DISK%20FULL");
}

// A deadlock shows as a test that never ends, a lost report as a total that is too low.
TEST_F(EventApiTest, ErrorsFromEveryCallerAtOnceNeitherDeadlockNorGetLost) {
  // As a constexpr value it can be read in both lambdas without being captured.
  constexpr int kRounds = 20;
  {
    AnalyticsManager manager;
    SetClientId("c");
    StartSession(false, "enUS", "US", "5", false, true, "qhav");
    // The user interface reports kinds 0 and 1 on the main thread while
    // the bootstrapper thread reports kind 2 and moves through states.
    std::thread ui([] {
      for (int i = 0; i < kRounds; ++i) {
        ReportError(ERROR_IMPRESSION, "E_UI", "");
        ReportError(ERROR_CLICK_THROUGH, "E_HELP", "");
        ReportInstallStep("install-qhav", "install/qhav", -1, -1);
        (void)GetContext();
      }
    });
    std::thread worker([] {
      for (int i = 0; i < kRounds; ++i) {
        SetBootstrapperState("STATE_CHECK_ENVIRONMENT");
        ReportError(ERROR_INVISIBLE, "E_WORKER", "");
        ReportSelfPatch(3000 + i);
      }
    });
    // Both threads must have finished before EndSession, so that its requests come last, and
    // before the manager goes out of scope.
    ui.join();
    worker.join();
    EndSession();
  }
  // Start: pageview + session; per round: UI 2 BI + 1 GA event + report + pageview, worker 2;
  // end: pageview + session.
  EXPECT_EQ(Sent().size(), 2u + kRounds * (5u + 2u) + 2u);
}

TEST_F(EventApiTest, AnOptedOutUserSendsNothingButTheStateIsKept) {
  // Written before the manager is created, so that it starts out disabled.
  WriteAnalyticsEnabled(false);
  EXPECT_FALSE(IsAnalyticsEnabled());
  {
    AnalyticsManager manager;
    EXPECT_FALSE(manager.Enabled());
    SetClientId("c");
    StartSession(true, "frFR", "EU", "77", false, true, "qhav");
    SetBootstrapperState("STATE_EXITING");
    ReportError(ERROR_IMPRESSION, "E", "");
    EndSession();
  }
  EXPECT_TRUE(Sent().empty());
  // The context outlives both EndSession and the manager, and opting out suppresses the sending,
  // not the bookkeeping.
  EXPECT_EQ(GetContext().session_id, 77u);
  EXPECT_EQ(GetContext().locale, "frFR");

  WriteAnalyticsEnabled(true);
  EXPECT_TRUE(IsAnalyticsEnabled());
}

TEST_F(EventApiTest, AnOptOutWrittenAsTextOrNumberIsNeverMissed) {
  // The same choice can be stored as a string, an integer or a boolean element; each form is tried
  // for both answers.
  struct Case {
    const char* element;
    bool enabled;
  } cases[] = {
      {"<string>NO</string>", false},  {"<string>false</string>", false},
      {"<string>no</string>", false},  {"<string>0</string>", false},
      {"<integer>0</integer>", false}, {"<false/>", false},
      {"<string>YES</string>", true},  {"<string>true</string>", true},
      {"<integer>1</integer>", true},  {"<true/>", true},
  };
  for (const Case& c : cases) {
    WriteAnalyticsEnabledElement(c.element);
    EXPECT_EQ(IsAnalyticsEnabled(), c.enabled) << c.element;
  }
  // Needed again because the last case of the loop left the setting at true.
  WriteAnalyticsEnabledElement("<string>NO</string>");
  {
    AnalyticsManager manager;
    EXPECT_FALSE(manager.Enabled());
    StartSession(true, "frFR", "EU", "77", false, true, "qhav");
    EndSession();
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(EventApiTest, AnEmptyClientIdBecomesTheErrorReportersUuidAndTheSeedIsFixed) {
  SetClientId("");
  EXPECT_EQ(GetContext().client_id, kUserUuid);
  // FNV-1a 64 of "seedBase", worked out apart from the code.
  EXPECT_EQ(GetRandomSeed(), 316726182236752857ull);
  // Repeated calls must agree, so the seed may not depend on time or on earlier calls.
  EXPECT_EQ(GetRandomSeed(), GetRandomSeed());
  EXPECT_EQ(MakeCustomVariables().value.size(), 1u);
  EXPECT_EQ(MakeCustomVariables().value[0].name, "BootstrapperVersion");
}

TEST_F(EventApiTest, EventsQueuedAtShutdownAreSentBeforeTheManagerIsGone) {
  collector_.reset();
  peers::CollectorOptions slow;
  // Each answer is held for 50 ms, so the reports are queued faster than they are answered and the
  // manager's destruction meets a queue that is not empty.
  slow.holdMs = 50;
  StartCollector(slow);
  {
    AnalyticsManager manager;
    SetClientId("c");
    StartSession(false, "enUS", "US", "5", false, true, "qhav");
    for (int i = 0; i < 5; ++i) ReportError(ERROR_INVISIBLE, "E_" + std::to_string(i), "");
    EndSession();
  }
  auto sent = Sent();
  // Indexes 0 and 1 are the start's pageview and session event, 2 to 6 the errors E_0 to E_4, 7
  // and 8 the stop's pair; 2 + 5 + 2 = 9.
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent.back().Field("step"), "setup-stop");
  EXPECT_EQ(sent[6].Field("error_message"), "E_4");
}

TEST_F(EventApiTest, ACollectorThatFailsOrIsGoneHoldsUpNeitherCallerNorShutdown) {
  // Connecting and the whole transfer get 300 ms each, so the collector that holds its answer for
  // 20000 ms is given up on long before it replies.
  http::SetTransferLimits({300, 300});
  const struct {
    int status;
    int holdMs;
    bool down;
  } cases[] = {{500, 0, false}, {200, 20000, false}, {200, 0, true}};
  // The cases are an error status, an answer that comes too late and a collector that is stopped.
  for (const auto& c : cases) {
    collector_.reset();
    peers::CollectorOptions options;
    options.status = c.status;
    options.holdMs = c.holdMs;
    StartCollector(options);
    if (c.down) collector_->Stop();
    {
      AnalyticsManager manager;
      SetClientId("c");
      StartSession(false, "enUS", "US", "5", false, true, "qhav");
      ReportError(ERROR_INVISIBLE, "E", "");
    }
    // A stopped collector can receive nothing, so for that case reaching this point is the result.
    // The other two must see the pageview, the session event and the error exactly once.
    if (!c.down) {
      EXPECT_EQ(collector_->WaitForRequests(3).size(), 3u) << "each request is sent once, without retry";
    }
  }
}

}  // namespace
}  // namespace qha::analytics
