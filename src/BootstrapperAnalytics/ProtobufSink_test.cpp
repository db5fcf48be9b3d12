/*
 * Tests the BI reports from the schema up to the HTTP request. The first tests fix the schemas and
 * the bytes of the messages, the next ones check which fields the sinks accept and how SinkBI
 * replaces its message. The BIDispatch tests send a complete event to a local collector and
 * compare the request it received and the log lines written.
 */
#include "src/BootstrapperAnalytics/ProtobufSink.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/AnalyticsEvent.h"
#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "src/BootstrapperAnalytics/ProtobufSinkRegistry.h"
#include "src/BootstrapperAnalytics/SinkBI.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"

namespace qha::analytics {
namespace {

using ProtobufSinkTest = testing::AnalyticsTestbed;

// Writes bytes as two hex digits each, parted by spaces: "\x1A\x03" gives "1A 03". The loop
// variable is unsigned because a negative char would index outside the digits.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The size of the serialized file descriptor grows or shrinks with field names and added or
// removed fields, so such an edit to a schema shows up here.
TEST(BIMessages, SchemasHaveTheirFixedDescriptorSizes) {
  const struct {
    const google::protobuf::Descriptor* descriptor;
    const char* file;
    size_t size;
  } cases[] = {
      {QHAV::BI::SessionGenerate::descriptor(), "session_generate.proto", 105},
      {QHAV::BI::BootstrapperSelfPatch::descriptor(), "selfPatch.proto", 150},
      {QHAV::BI::BootstrapperInstallReport::descriptor(), "installreport.proto", 201},
      {QHAV::BI::BootstrapperSession::descriptor(), "bootstrappersession.proto", 217},
      {QHAV::BI::BootstrapperError::descriptor(), "bootstrappererror.proto", 227},
  };
  for (const auto& c : cases) {
    google::protobuf::FileDescriptorProto proto;
    c.descriptor->file()->CopyTo(&proto);
    EXPECT_EQ(c.descriptor->file()->name(), c.file);
    EXPECT_EQ(proto.ByteSizeLong(), c.size) << c.file;
    EXPECT_EQ(c.descriptor->full_name(), "QHAV.BI." + c.descriptor->name());
  }
}

// Checks the exact bytes. Each field starts with a tag holding its number times 8 plus its wire
// type, 0 for a varint and 2 for length-prefixed data.
TEST(BIMessages, SerializeAsTheWireFormatFixes) {
  QHAV::BI::SessionGenerate generate;
  EXPECT_EQ(generate.SerializeAsString(), "");
  EXPECT_TRUE(generate.IsInitialized());
  generate.set_session_id(5);
  generate.set_timestamp(1);
  generate.set_uuid("abc");
  // 08 is field 1 as a varint with value 5, 10 is field 2 with value 1, and 1A is field 3 with a
  // length of 3 and then "abc".
  EXPECT_EQ(Hex(generate.SerializeAsString()), "08 05 10 01 1A 03 61 62 63");

  QHAV::BI::BootstrapperInstallReport report;
  report.set_is_bootstapper_setup(false);
  // A field set to false is still written, as field 6 with value 0, so the receiver can tell it
  // from one never set.
  EXPECT_EQ(Hex(report.SerializeAsString()), "30 00");

  QHAV::BI::BootstrapperSelfPatch patch;
  patch.set_old_version(-1);
  // A negative int32 is extended to 64 bits and takes ten varint bytes; with one byte of tag that
  // makes 11.
  EXPECT_EQ(patch.SerializeAsString().size(), 11u);

  QHAV::BI::BootstrapperError error;
  error.set_bootstrapper_state("S");
  error.set_bootstrapper_version(7);
  // The state was set first but comes last, because fields are written by number: 38 is field 7
  // with value 7, 42 is field 8 with one byte, 53, the letter S.
  EXPECT_EQ(Hex(error.SerializeAsString()), "38 07 42 01 53");
  QHAV::BI::BootstrapperError parsed;
  ASSERT_TRUE(parsed.ParseFromString(error.SerializeAsString()));
  EXPECT_EQ(parsed.DebugString(), "bootstrapper_version: 7\nbootstrapper_state: \"S\"\n");
}

// Fields outside a message's table must vanish without a trace, and a version of -1 must leave its
// field absent.
TEST(ProtobufSink, SettersFollowEachMessagesTable) {
  ProtobufSink<QHAV::BI::BootstrapperInstallReport> report("u");
  report.SetField(Field<int32_t>{"retail_agent_version", 7});
  report.SetField(Field<int32_t>{"beta_agent_version", -1});
  report.SetField(Field<bool>{"is_bootstapper_setup", true});
  report.SetField(Field<std::string>{"uuid", "ignored"});
  // The 99 is the session id; it reaches the message although no field of that name was set.
  report.SetContext(AnalyticsContext{false, 0, 0, 99, 0, 0, "", "", "", ""});
  EXPECT_EQ(report.GetMessage().retail_agent_version(), 7);
  EXPECT_FALSE(report.GetMessage().has_beta_agent_version());
  EXPECT_TRUE(report.GetMessage().is_bootstapper_setup());
  EXPECT_EQ(report.GetMessage().session_id(), 99u);

  ProtobufSink<QHAV::BI::SessionGenerate> generate("u");
  generate.SetField(Field<std::string>{"step", "setup-start"});
  generate.SetField(Field<uint64_t>{"session_id", 3});
  // A size of 0 shows that neither field was stored: "step" is not in this message's table, and
  // "session_id" comes only from the context.
  EXPECT_EQ(generate.GetMessage().ByteSizeLong(), 0u);

  ProtobufSink<QHAV::BI::BootstrapperError> error("u");
  error.SetField(Field<bool>{"is_igr_mode", true});
  // The name is in the table but the type is not: timestamps are uint64, so the int64 field ends
  // in Sink's empty overload.
  error.SetField(Field<int64_t>{"timestamp", 1});
  EXPECT_EQ(error.GetMessage().ByteSizeLong(), 0u);
  EXPECT_EQ(error.GetTypeName(), "QHAV.BI.BootstrapperError");
}

// Covers the three states of the inner sink: none before the first type, a fresh one after each
// known type, and none again after an unknown type.
TEST(SinkBI, ASecondSetTypeStartsAnEmptyMessage) {
  auto registry = std::make_shared<SinkRegistry>();
  InitializeProtobufSinkRegistry("http://127.0.0.1:9/submit", registry);
  SinkBI sink(registry);
  // No inner sink exists yet, so this value is lost and not kept for later.
  sink.SetField(Field<std::string>{"step", "before any type"});
  sink.SetType("BootstrapperSession");
  sink.SetField(Field<std::string>{"step", "setup-start"});
  sink.SetType("BootstrapperSession");
  auto* inner = dynamic_cast<ProtobufSink<QHAV::BI::BootstrapperSession>*>(sink.Inner().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_FALSE(inner->GetMessage().has_step());
  sink.SetType("NoSuchMessage");
  EXPECT_EQ(sink.Inner(), nullptr);
}

// Runs the whole path from event to request. A test must start the collector before SendError,
// which asks it for the URL.
class BIDispatch : public testing::AnalyticsTestbed {
 protected:
  // Sends one BootstrapperError through a "BI" sink of an instance with `options`.
  void SendError(const SinkOptions& options) {
    // Two registries are needed: the event finds the "BI" sink in the outer one, and that sink
    // finds the message sink by its type in this one.
    auto protobufRegistry = std::make_shared<SinkRegistry>();
    InitializeProtobufSinkRegistry(collector_->Url("/submit/QHAV_APP"), protobufRegistry);
    SinkRegistry registry;
    registry.Register("BI", [protobufRegistry] { return std::make_shared<SinkBI>(protobufRegistry); });
    AnalyticsEventProcessor processor;
    Analytics analytics(processor, registry, options);
    // Declared last, the event is destroyed first, while the instance and the processor still
    // exist. The tests read the collector as soon as this function returns, so the report must
    // have arrived by then.
    AnalyticsEvent event;
    event.AddSinkType("BI")
        .SetType("BootstrapperError")
        .SetStringField({"error_message", "E_TEST"})
        .SetUInt64Field({"timestamp", 12});
  }
};

TEST_F(BIDispatch, AReportIsOnePostWithTheTypeHeaderAndOneDebugLine) {
  StartCollector();
  SendError(SinkOptions{});
  auto requests = collector_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/submit/QHAV_APP");
  EXPECT_EQ(r.Header("ir-exchange"), "BIAPI");
  EXPECT_EQ(r.Header("irrh-x-proto-message-type"), "QHAV.BI.BootstrapperError");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("User-Agent"), "Bootstrapper/1.15.0.2916");
  EXPECT_EQ(r.decodedType, "QHAV.BI.BootstrapperError");
  // The collector's decoded fields are in field number order, so the timestamp comes first
  // although it was set last.
  EXPECT_EQ(r.fields,
            (std::vector<std::pair<std::string, std::string>>{{"timestamp", "12"}, {"error_message", "E_TEST"}}));
  // The list is compared whole, so the default options must add neither the packet nor a response
  // line.
  EXPECT_EQ(LogTexts("Analytics"),
            (std::vector<std::string>{"Analytics request sent. type=QHAV.BI.BootstrapperError"}));
}

TEST_F(BIDispatch, LogOptionsAddThePacketAndTheResponse) {
  peers::CollectorOptions options;
  // An error status still completes the transfer, so the response line must show 500 and not 0.
  options.status = 500;
  StartCollector(options);
  SendError(SinkOptions{true, true, true});
  const std::string url = collector_->Url("/submit/QHAV_APP");
  EXPECT_EQ(LogTexts("Analytics"),
            (std::vector<std::string>{
                "Analytics request sent. type=QHAV.BI.BootstrapperError, packet=timestamp: 12\n"
                "error_message: \"E_TEST\"\n",
                "Analytics response received. result_code=500, type=QHAV.BI.BootstrapperError, url=" + url}));
}

TEST_F(BIDispatch, AnOptedOutSinkSendsAndLogsNothing) {
  StartCollector();
  // Only the first option is off. Both log options stay on to show that a disabled sink writes no
  // log line either.
  SendError(SinkOptions{false, true, true});
  EXPECT_TRUE(collector_->Requests().empty());
  EXPECT_TRUE(LogTexts("Analytics").empty());
}

}  // namespace
}  // namespace qha::analytics
