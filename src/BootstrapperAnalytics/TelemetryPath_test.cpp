// The way telemetry leaves the program: an analytic record of the content
// library, the telemetry log parser listening on the logger, a telemetry sink
// in an event of its own, and the request at the collector.

#include <gtest/gtest.h>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/Level.h"
#include "contrib/kavo-telemetry/source/TelemetryLogParser.h"
#include "src/BootstrapperAnalytics/AnalyticsEvent.h"
#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "src/BootstrapperAnalytics/SinkTelemetry.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"

namespace qha::analytics {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using TelemetryPathTest = testing::AnalyticsTestbed;

// Each message gets a new sink and an event of its own, a temporary that is destroyed at the end
// of the statement.
void SendAsTelemetry(const google::protobuf::MessageLite& message) {
  auto sink = std::make_shared<SinkTelemetry>();
  sink->SetMessage(message);
  AnalyticsEvent().AddSink(sink);
}

TEST_F(TelemetryPathTest, AnAnalyticRecordReachesTheIngestAsAnEnvelope) {
  // The endpoints must point at the loopback collector before the manager exists and records are
  // emitted.
  StartCollector();
  {
    // Declared before the parser, so at the closing brace the parser goes first and the manager
    // after it, both before the requests are read.
    AnalyticsManager manager;
    kavo::TelemetryLogParser parser(&SendAsTelemetry, "product=bts", false, true);
    crv::log::AnalyticRecord record(crv::log::LEVEL_ERROR, "qhl_downloader", __FILE__, __LINE__,
                                    "|error=truncated%s%s");
    record.AddKeyValue(crv::log::KeyValue<int>{"status", 416})
        .AddKeyValue(crv::log::KeyValue<const char*>{"path", "data/ab/cd"})
        .Emit();
    crv::log::AnalyticRecord(crv::log::LEVEL_INFO, "ClientHandler", __FILE__, __LINE__, "|action=repair").Emit();
  }
  auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/data");
  EXPECT_EQ(requests[0].Field("message_package"), "Corvanta.Telemetry.Distribution.Kavo");
  // The name is derived from the record's "error=truncated" part.
  EXPECT_EQ(requests[0].Field("message_name"), "TruncatedError");
  // Only the fields of the inner message are compared, in the order they were sent.
  Fields inner;
  for (const auto& f : requests[0].fields)
    if (f.first.rfind("message.", 0) == 0) inner.push_back(f);
  // "product" comes from the parser's argument; "path" precedes "status" although the record added
  // them the other way round.
  EXPECT_EQ(inner, (Fields{{"message.product", "bts"}, {"message.path", "data/ab/cd"}, {"message.status", "416"}}));
  EXPECT_EQ(requests[1].Field("message_name"), "Unrecognized");
  // A record that matches no known message carries its whole text, closed with a "|" that the
  // source text lacks.
  EXPECT_EQ(requests[1].Field("message.data"), "|action=repair|");
}

}  // namespace
}  // namespace qha::analytics
