/*
 * Tests the measurement-protocol sink at two levels. The fixture tests that start a collector push
 * sinks through a real request processor and then read back the recorded requests or the log. The
 * others serialize a sink straight into a string and split it into name and value pairs, with no
 * processor involved. Hit numbers keep counting from one sink to the next, so the tests compare
 * the differences between them and not fixed values.
 */
#include "src/BootstrapperAnalytics/SinkMP.h"

#include <gtest/gtest.h>

#include <sstream>

#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"

namespace qha::analytics {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// In field order: tracking id, document host, application name. The host is only a suffix, because
// a pageview puts the context's region before it, as in "US.quillhaven.test".
const MPSettings kSettings{"QH-1", "quillhaven.test", "/APP/bootstrapper"};

// A context complete enough for the header checks to pass; the validation cases clear single
// fields of a copy to make one check fail.
AnalyticsContext Context() {
  AnalyticsContext context;
  context.version = "1.15.0.2916";
  context.locale = "enUS";
  context.region = "US";
  context.client_id = "client-1";
  return context;
}

// Cuts at each '&' and then at the first '=', without undoing any escapes, so the tests see values
// exactly as they were written. Order and repeated names are kept. A piece with no '=' becomes a
// name with an empty value: "a=1&b" gives ("a", "1") and ("b", "").
Params Split(const std::string& query) {
  Params params;
  std::istringstream in(query);
  std::string piece;
  while (std::getline(in, piece, '&')) {
    const size_t equals = piece.find('=');
    params.emplace_back(piece.substr(0, equals), equals == std::string::npos ? "" : piece.substr(equals + 1));
  }
  return params;
}

std::vector<std::string> Names(const Params& params) {
  std::vector<std::string> names;
  for (const auto& p : params) names.push_back(p.first);
  return names;
}

// Returns the first match. The marker for a missing name lets a test tell an absent parameter from
// one that is present but empty.
std::string Value(const Params& params, const std::string& name) {
  for (const auto& p : params)
    if (p.first == name) return p.second;
  return "(absent)";
}

// Skips Dispatch, and with it validation and the opt-out. Each call still uses up a hit number, so
// two queries of one sink differ in "z".
Params Query(const SinkMP& sink) {
  std::ostringstream out;
  sink.Serialize(out);
  return Split(out.str());
}

class SinkMPTest : public testing::AnalyticsTestbed {
 protected:
  // Dispatches each sink through a real processor to the collector.
  void DispatchAll(std::vector<SinkMP*> sinks) {
    AnalyticsEventProcessor processor;
    for (SinkMP* sink : sinks) sink->Dispatch(processor);
  }
};

// The three hits share the same first seven parameters and then differ after "t". The event's
// value of 0 must appear as "ev", since only -1 stands for no value. The "z" numbers must rise by
// one in list order, which ties the order of dispatch to the order of arrival.
TEST_F(SinkMPTest, EachHitTypeReachesTheCollectorAsAQueryString) {
  StartCollector();
  SinkMP pageview(kSettings), event(kSettings), screenview(kSettings);
  for (SinkMP* sink : {&pageview, &event, &screenview}) sink->SetContext(Context());
  pageview.SetType("pageview");
  pageview.SetField(Field<std::string>{"pageview", "/setup-start/"});
  event.SetType("event");
  event.SetField(Field<std::string>{"category", "App_Error"});
  event.SetField(Field<std::string>{"action", "error-impression"});
  event.SetField(Field<int32_t>{"value", 0});
  screenview.SetType("screenview");
  screenview.SetField(Field<std::string>{"screen", "install form"});
  DispatchAll({&pageview, &event, &screenview});

  auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/collect");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.decodedType, "form");
  }
  EXPECT_EQ(requests[0].FieldNames(),
            (std::vector<std::string>{"v", "tid", "cid", "z", "an", "av", "ul", "t", "dh", "dp"}));
  EXPECT_EQ(requests[0].Field("dh"), "US.quillhaven.test");
  EXPECT_EQ(requests[0].Field("dp"), "%2Fsetup-start%2F");
  EXPECT_EQ(requests[1].FieldNames(),
            (std::vector<std::string>{"v", "tid", "cid", "z", "an", "av", "ul", "t", "ec", "ea", "ev"}));
  EXPECT_EQ(requests[1].Field("ev"), "0");
  EXPECT_EQ(requests[2].FieldNames(), (std::vector<std::string>{"v", "tid", "cid", "z", "an", "av", "ul", "t", "cd"}));
  EXPECT_EQ(requests[2].Field("cd"), "install%20form");
  const int first = std::stoi(*requests[0].Field("z"));
  EXPECT_EQ(std::stoi(*requests[1].Field("z")), first + 1);
  EXPECT_EQ(std::stoi(*requests[2].Field("z")), first + 2);
}

// Each case breaks one rule and names the single warning expected for it. The cases also fix the
// order of the checks: the header comes before the hit's own fields, so an event with neither
// client id, category nor action reports only the client id. Without a context both version and
// client id are empty, and the version is the one reported.
TEST_F(SinkMPTest, ValidationDropsAHitWithItsWarningAndTakesNoNumber) {
  struct Case {
    const char* name;
    void (*prepare)(SinkMP&);
    const char* warning;
  } cases[] = {
      {"type in other case",
       [](SinkMP& s) {
         s.SetContext(Context());
         // The type is matched with case, so this call leaves the hit type at none, and the
         // warning about the protocol follows.
         s.SetType("PageView");
       },
       "Pre-dispatch validation failed: no protocol has not been specified."},
      {"no context",
       [](SinkMP& s) {
         s.SetType("pageview");
         s.SetField(Field<std::string>{"pageview", "/p/"});
       },
       "Pre-dispatch validation failed: [Header] missing application version"},
      {"no client id",
       [](SinkMP& s) {
         AnalyticsContext c = Context();
         c.client_id.clear();
         s.SetContext(c);
         s.SetType("event");
       },
       "Pre-dispatch validation failed: [Header] missing client id"},
      {"event without action",
       [](SinkMP& s) {
         s.SetContext(Context());
         s.SetType("event");
         s.SetField(Field<std::string>{"category", "c"});
       },
       "Pre-dispatch validation failed: [Event] missing action"},
      {"pageview without page",
       [](SinkMP& s) {
         s.SetContext(Context());
         s.SetType("pageview");
       },
       "Pre-dispatch validation failed: [Pageview] missing page"},
      {"pageview without region",
       [](SinkMP& s) {
         AnalyticsContext c = Context();
         c.region.clear();
         s.SetContext(c);
         s.SetType("pageview");
         s.SetField(Field<std::string>{"pageview", "/p/"});
       },
       "Pre-dispatch validation failed: [Pageview] missing region"},
      {"screenview without screen",
       [](SinkMP& s) {
         s.SetContext(Context());
         s.SetType("screenview");
       },
       "Pre-dispatch validation failed: [Screenview] missing screen"},
  };
  StartCollector();
  SinkMP before(kSettings), after(kSettings);
  // Two valid hits enclose the invalid ones. If the first gets number n, the second must get n + 1
  // although seven sinks were dispatched in between, which shows that a rejected hit uses up no
  // number.
  for (SinkMP* s : {&before, &after}) {
    s->SetContext(Context());
    s->SetType("screenview");
    s->SetField(Field<std::string>{"screen", "s"});
  }
  std::vector<std::string> warnings;
  DispatchAll({&before});
  for (const auto& c : cases) {
    SinkMP sink(kSettings);
    c.prepare(sink);
    DispatchAll({&sink});
    warnings.push_back(c.warning);
  }
  DispatchAll({&after});
  // Compares the whole channel in order, so a valid hit that logged a line here, or a case that
  // logged two, would fail the test as well.
  EXPECT_EQ(LogTexts("Analytics_MP"), warnings);
  auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::stoi(*requests[1].Field("z")), std::stoi(*requests[0].Field("z")) + 1);
}

// With no context and no page this sink would fail validation and log a warning. The empty log
// therefore requires the enabled option to be checked before the hit is validated.
TEST_F(SinkMPTest, AnOptedOutSinkSendsAndLogsNothingEvenWhenInvalid) {
  StartCollector();
  SinkMP sink(kSettings);
  sink.SetOptions(SinkOptions{false, false, false});
  sink.SetType("pageview");
  DispatchAll({&sink});
  EXPECT_TRUE(collector_->Requests().empty());
  EXPECT_TRUE(LogTexts("").empty());
}

// Names are matched without regard to case, so "Dimension4" and "dimension4" share index 4 and the
// later value is dropped with a warning. A name with no digits, with letters after the prefix or
// with an overlong index adds no parameter. The output follows the index and not the order of the
// calls: 4 is set before 2, yet "cd2" comes first, and metrics follow the dimensions.
TEST_F(SinkMPTest, CustomDimensionsAndMetricsKeepTheirFirstValue) {
  SinkMP sink(kSettings);
  sink.SetContext(Context());
  sink.SetType("pageview");
  sink.SetField(Field<std::string>{"pageview", "/p/"});
  sink.SetField(Field<std::string>{"Dimension4", "a b"});
  sink.SetField(Field<std::string>{"dimension4", "second"});
  sink.SetField(Field<bool>{"dimension2", true});
  sink.SetField(Field<int32_t>{"metric7", 15});
  sink.SetField(Field<bool>{"metric7", true});
  sink.SetField(Field<int32_t>{"dimension1", 3});
  sink.SetField(Field<std::string>{"dimension", "x"});
  sink.SetField(Field<std::string>{"dimensionabc", "x"});
  sink.SetField(Field<std::string>{"dimension10", "ten"});
  sink.SetField(Field<std::string>{"dimension99999999999", "too long an index"});
  const Params params = Query(sink);
  EXPECT_EQ(Names(params), (std::vector<std::string>{"v", "tid", "cid", "z", "an", "av", "ul", "cd1", "cd2", "cd4",
                                                     "cm7", "t", "dh", "dp"}));
  EXPECT_EQ(Value(params, "cd4"), "a%20b");
  EXPECT_EQ(Value(params, "cd2"), "1");
  EXPECT_EQ(Value(params, "cm7"), "15");
  EXPECT_EQ(Value(params, "cd1"), "ten");
  // One warning is expected in all, for index 4. The boolean set on "metric7" after 15 leaves the
  // value alone and logs nothing.
  EXPECT_EQ(LogTexts("Analytics_MP"),
            (std::vector<std::string>{"A value is already set for dimension at index 4, keeping existing value. "
                                      "existing_value=&cd4=a%20b"}));
}

// The inputs contain '&', '=' and spaces because these would break the query if written raw: an
// unescaped "U&S" would end the host parameter after "U" and start another one.
TEST(SinkMP, EveryValueIsEscapedAndOptionalParametersAppearOnlyWhenSet) {
  SinkMP sink(MPSettings{"QH 1&x", "quillhaven.test", "/APP/bootstrapper"});
  AnalyticsContext context = Context();
  context.locale = "en US";
  context.region = "U&S";
  context.client_id = "a=b";
  sink.SetContext(context);
  sink.SetType("pageview");
  sink.SetField(Field<std::string>{"pageview", "/p/"});
  sink.SetField(Field<std::string>{"title", "Install & go"});
  sink.SetField(Field<std::string>{"user_agent_override", "Agent/1 (x)"});
  Params params = Query(sink);
  EXPECT_EQ(Value(params, "tid"), "QH%201%26x");
  EXPECT_EQ(Value(params, "cid"), "a%3Db");
  EXPECT_EQ(Value(params, "ul"), "en%20US");
  EXPECT_EQ(Value(params, "dh"), "U%26S.quillhaven.test");
  EXPECT_EQ(Value(params, "dt"), "Install%20%26%20go");
  EXPECT_EQ(Value(params, "ua"), "Agent%2F1%20%28x%29");
  EXPECT_EQ(Value(params, "uid"), "(absent)");

  // Setting the context again keeps the type and the page already set on the sink; only now does
  // the account id give a "uid".
  context.qhav_account_id = 123;
  sink.SetContext(context);
  EXPECT_EQ(Value(Query(sink), "uid"), "123");

  SinkMP event(kSettings);
  event.SetContext(Context());
  event.SetType("event");
  event.SetField(Field<std::string>{"category", "c"});
  event.SetField(Field<std::string>{"action", "a"});
  // An empty label counts as not set, so no "el" is written, and the value was never touched and
  // stays at -1, so there is no "ev" either.
  event.SetField(Field<std::string>{"label", ""});
  params = Query(event);
  EXPECT_EQ(Value(params, "el"), "(absent)");
  EXPECT_EQ(Value(params, "ev"), "(absent)");
}

}  // namespace
}  // namespace qha::analytics
