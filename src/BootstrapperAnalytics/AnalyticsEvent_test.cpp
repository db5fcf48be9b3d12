#include "src/BootstrapperAnalytics/AnalyticsEvent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"

namespace qha::analytics {
namespace {

// A sink that records what reached it, so the event's own behaviour (order,
// options, the instance) can be seen without a network.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
};

class TracingSink : public Sink {
 public:
  TracingSink(std::string name, Trace& trace) : name_(std::move(name)), trace_(trace) {}
  void SetOptions(const SinkOptions& options) override {
    trace_.Add(name_ + " options enabled=" + (options.enabled ? "1" : "0"));
  }
  void SetType(const std::string& type) override { trace_.Add(name_ + " type " + type); }
  void SetField(const Field<std::string>& field) override { trace_.Add(name_ + " " + field.name + "=" + field.value); }
  void Dispatch(RequestProcessor&) override { trace_.Add(name_ + " dispatch"); }

 private:
  std::string name_;
  Trace& trace_;
};

using AnalyticsEventTest = testing::AnalyticsTestbed;

TEST(SinkRegistry, TheFirstFactoryOfANameStays) {
  SinkRegistry registry;
  Trace trace;
  EXPECT_TRUE(registry.Register("GA", [&] { return std::make_shared<TracingSink>("first", trace); }));
  EXPECT_FALSE(registry.Register("GA", [&] { return std::make_shared<TracingSink>("second", trace); }));
  EXPECT_TRUE(registry.Contains("GA"));
  EXPECT_FALSE(registry.Contains("BI"));
  EXPECT_EQ(registry.Create("BI"), nullptr);
  registry.Create("GA")->SetType("pageview");
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"first type pageview"}));
}

TEST_F(AnalyticsEventTest, SinksGetTheInstanceOptionsEveryFieldAndDispatchInTheOrderAdded) {
  Trace trace;
  SinkRegistry registry;
  registry.Register("T", [&] { return std::make_shared<TracingSink>("typed", trace); });
  AnalyticsEventProcessor processor;
  {
    Analytics analytics(processor, registry, SinkOptions{false, false, false});
    AnalyticsEvent event;
    event.AddSink(std::make_shared<TracingSink>("added", trace)).AddSinkType("T").SetType("pageview");
    event.SetStringField({"label", "x"});
  }
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"added options enabled=0", "typed options enabled=0",
                                                   "added type pageview", "typed type pageview", "added label=x",
                                                   "typed label=x", "added dispatch", "typed dispatch"}));
}

TEST_F(AnalyticsEventTest, AnUnknownSinkTypeIsLoggedAndTheEmptyEventWarns) {
  SinkRegistry registry;
  AnalyticsEventProcessor processor;
  Analytics analytics(processor, registry, SinkOptions{});
  { AnalyticsEvent().AddSinkType("XX").SetType("pageview"); }
  EXPECT_EQ(LogTexts("Analytics"),
            (std::vector<std::string>{"Unable to set sink type on logger, sink type unknown. type=XX",
                                      "No sinks available for dispatch"}));
}

TEST_F(AnalyticsEventTest, WithoutAnInstanceNothingIsAddedByTypeOrDispatched) {
  Trace trace;
  SinkRegistry registry;
  registry.Register("T", [&] { return std::make_shared<TracingSink>("typed", trace); });
  {
    AnalyticsEventProcessor processor;
    Analytics analytics(processor, registry, SinkOptions{});
  }
  ASSERT_EQ(Analytics::Instance(), nullptr);
  {
    AnalyticsEvent event;
    event.AddSinkType("T");
    EXPECT_EQ(event.SinkCount(), 0u);
  }
  {
    AnalyticsEvent event;
    event.AddSink(std::make_shared<TracingSink>("added", trace));
  }
  EXPECT_TRUE(trace.lines.empty());
  EXPECT_EQ(LogTexts("Analytics"), (std::vector<std::string>{"No sinks available for dispatch"}));
}

TEST_F(AnalyticsEventTest, ASecondInstanceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SinkRegistry registry;
  AnalyticsEventProcessor processor;
  Analytics analytics(processor, registry, SinkOptions{});
  EXPECT_DEATH({ Analytics second(processor, registry, SinkOptions{}); }, "");
}

}  // namespace
}  // namespace qha::analytics
