/*
 * Tests the telemetry sink from the message to the bytes on the wire. The fixture sends a message
 * through an event, as the program does, and the tests then check the collector's decoded fields
 * and the log lines. Other tests look at the envelope without sending it, or at the generated
 * envelope classes alone, to fix the encoding that the receiver depends on: presence, field order
 * and unknown data.
 */
#include "src/BootstrapperAnalytics/SinkTelemetry.h"

#include <gtest/gtest.h>

#include "contrib/kavo-telemetry/proto/telemetry_envelope.pb.h"
#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/AnalyticsEvent.h"
#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappersession.pb.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperAnalytics/testsupport/proto/test_messages.pb.h"

namespace qha::analytics {
namespace {

class SinkTelemetryTest : public testing::AnalyticsTestbed {
 protected:
  // Sends `message` the way the bootstrapper core's telemetry handler does.
  void Send(const google::protobuf::MessageLite& message, const SinkOptions& options) {
    // No sink is ever registered by name; the sink is handed to the event directly. The locals are
    // destroyed in reverse order, so the event goes first, while the analytics object and the
    // processor it relies on still exist.
    SinkRegistry registry;
    AnalyticsEventProcessor processor;
    Analytics analytics(processor, registry, options);
    auto sink = std::make_shared<SinkTelemetry>();
    sink->SetMessage(message);
    AnalyticsEvent event;
    // The type and the fields are set to show that this sink ignores them: none of them may turn
    // up in the envelope the tests read.
    event.AddSink(sink).SetType("pageview").SetStringField({"step", "ignored"}).SetInt({"status", 3});
  }
};

// The names starting with "message." come from decoding the bytes in message_data, so they show
// that the payload can be read back as the named type.
TEST_F(SinkTelemetryTest, TheEnvelopeCarriesTheProgramTheSplitTypeNameAndTheBytes) {
  StartCollector();
  QHAV::BI::BootstrapperSession message;
  message.set_step("setup-start");
  message.set_bootstrapper_version(2916);
  Send(message, SinkOptions{});

  auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/data");
  EXPECT_EQ(r.Header("User-Agent"), "Bootstrapper1.15.0.2916");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.decodedType, "Corvanta.Telemetry.Envelope");
  EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{
                          {"context", "{}"},
                          {"context.program_info", "{}"},
                          {"context.program_info.area", "dist"},
                          {"context.program_info.program", "bts"},
                          {"message_package", "QHAV.BI"},
                          {"message_name", "BootstrapperSession"},
                          {"message_data", message.SerializeAsString()},
                          {"message.step", "setup-start"},
                          {"message.bootstrapper_version", "2916"},
                      }));
  // Fields in ascending order: the context, then package, name and data.
  const std::string head(
      "\x0A\x0D\x0A\x0B\x0A\x04"
      "dist"
      "\x12\x03"
      "bts"
      "\x12\x07"
      "QHAV.BI"
      "\x1A\x13",
      26);
  // The lengths nest: "dist" takes 6 bytes with its tag and length and "bts" takes 5, so
  // program_info is 11 (0B) and the context around it 13 (0D). The package has 7 characters and
  // the name 19 (13 in hex), which makes 26 bytes up to the start of the name. The literal is
  // broken up after the escapes because 'd' and 'b' are hex digits and would be read as part of
  // them.
  EXPECT_EQ(r.body.substr(0, head.size()), head);
  EXPECT_EQ(LogTexts("Analytics"), (std::vector<std::string>{"Analytics request sent. type=QHAV.BI"}));
}

TEST(SinkTelemetry, ANameWithoutADotHasAnEmptyPackageAndSeveralDotsSplitAtTheLast) {
  SinkTelemetry unpackaged;
  Unpackaged message;
  message.set_text("t");
  unpackaged.SetMessage(message);
  // The package is set to an empty string and not left out, so it counts as present and is written
  // to the wire.
  EXPECT_TRUE(unpackaged.GetEnvelope().has_message_package());
  EXPECT_EQ(unpackaged.GetEnvelope().message_package(), "");
  EXPECT_EQ(unpackaged.GetEnvelope().message_name(), "Unpackaged");

  SinkTelemetry dotted;
  // A nested message's full name includes its outer messages, so these land in the package part.
  dotted.SetMessage(Corvanta::Telemetry::Context::ProgramInfo::SdkInfo());
  EXPECT_EQ(dotted.GetEnvelope().message_package(), "Corvanta.Telemetry.Context.ProgramInfo");
  EXPECT_EQ(dotted.GetEnvelope().message_name(), "SdkInfo");
}

// The message lacks a required field, so SetMessage leaves the envelope alone. The request is
// still sent, and the expected fields contain no package, name or data.
TEST_F(SinkTelemetryTest, AnUninitializedMessageLeavesOnlyTheProgramInTheEnvelope) {
  StartCollector();
  NeedsId message;
  ASSERT_FALSE(message.IsInitialized());
  Send(message, SinkOptions{});
  auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].FieldNames(),
            (std::vector<std::string>{"context", "context.program_info", "context.program_info.area",
                                      "context.program_info.program"}));
}

TEST_F(SinkTelemetryTest, AnOptedOutSinkQueuesAndLogsNothing) {
  StartCollector();
  QHAV::BI::BootstrapperSession message;
  message.set_step("x");
  // Response logging is switched on to show that the opt-out wins over it.
  Send(message, SinkOptions{false, false, true});
  EXPECT_TRUE(collector_->Requests().empty());
  EXPECT_TRUE(LogTexts("Analytics").empty());
}

TEST_F(SinkTelemetryTest, TheResponseLineNamesThePackage) {
  StartCollector();
  QHAV::BI::BootstrapperSession message;
  // Even with no field set the message counts as initialized, so its package still reaches the log
  // line.
  Send(message, SinkOptions{true, false, true});
  ASSERT_EQ(collector_->Requests().size(), 1u);
  EXPECT_EQ(LogTexts("Analytics").back(),
            "Analytics response received. result_code=200, type=QHAV.BI, url=" + collector_->Url("/data"));
}

// Presence decides what is written, not content: a context that was merely touched costs a tag and
// a zero length, and so does an empty package.
TEST(TelemetryEnvelope, SerializesOnlyWhatIsSet) {
  Corvanta::Telemetry::Envelope envelope;
  EXPECT_EQ(envelope.SerializeAsString(), "");
  envelope.mutable_context();
  EXPECT_EQ(envelope.SerializeAsString(), std::string("\x0A\x00", 2));
  envelope.set_message_package("");
  EXPECT_EQ(envelope.SerializeAsString(), std::string("\x0A\x00\x12\x00", 4));

  Corvanta::Telemetry::Context context;
  // A negative int64 is written as a ten-byte varint, which makes 11 bytes with its tag.
  context.set_int64_3(-1);
  EXPECT_EQ(context.SerializeAsString().size(), 11u);
  context.Clear();
  // The largest uint32 needs five varint bytes, since each carries seven bits, plus one for the
  // tag.
  context.set_uint32_7(0xFFFFFFFFu);
  EXPECT_EQ(context.SerializeAsString().size(), 6u);
}

// Empty entries have to survive because dropping them would shift the later ones. The two-byte tag
// comes from the field number: 100 * 8 + 2 is 802, which as a varint is A2 06.
TEST(TelemetryEnvelope, RepeatedHostStringsKeepTheirOrderAndEmptyEntries) {
  Corvanta::Telemetry::Context::HostInfo host;
  for (const char* s : {"b", "", "a", ""}) host.add_strings_100(s);
  Corvanta::Telemetry::Context::HostInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(host.SerializeAsString()));
  ASSERT_EQ(parsed.strings_100_size(), 4);
  EXPECT_EQ(parsed.strings_100(0), "b");
  EXPECT_EQ(parsed.strings_100(1), "");
  EXPECT_EQ(parsed.strings_100(2), "a");
  // Each element is its own tagged string: A2 06, a length, the bytes.
  EXPECT_EQ(host.SerializeAsString().substr(0, 4), std::string("\xA2\x06\x01"
                                                               "b",
                                                               4));
}

TEST(TelemetryEnvelope, UnknownFieldsAndEnumValuesSurviveAParse) {
  // flow_info (10) holding enum_1 = 2, then an envelope field 11 the schema lacks.
  const std::string wire("\x52\x02\x08\x02\x5A\x01\x7A", 7);
  Corvanta::Telemetry::Envelope envelope;
  // The parser does not reject a number its enum lacks but keeps it among the unknown fields. That
  // is why has_enum_1 is false while serializing still gives back the same seven bytes.
  ASSERT_TRUE(envelope.ParseFromString(wire));
  EXPECT_TRUE(envelope.has_flow_info());
  EXPECT_FALSE(envelope.flow_info().has_enum_1());
  EXPECT_EQ(envelope.SerializeAsString(), wire);
}

}  // namespace
}  // namespace qha::analytics
