/*
 * Checks the generated telemetry schemas: the option extensions, the options each message carries,
 * and the bytes they become on the wire. The first two tests read descriptors through reflection;
 * the last two serialize, so they also pin field numbers and field presence. The tests share no
 * state and can run in any order.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "contrib/kavo-telemetry/proto/telemetry_extensions.pb.h"
#include "contrib/kavo-telemetry/source/MessageParsers.h"

namespace kavo {
namespace {

namespace options = Corvanta::Telemetry;
using google::protobuf::Descriptor;

TEST(TelemetrySchemas, TheExtensionsFileHoldsFiveMessagesAndFiveExtensions) {
  const auto* file = options::FileOptions::descriptor()->file();
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(file->name(), "telemetry_extensions.proto");
  // An exact size notices additions that the checks below do not list, so a change to the schema
  // usually means a new number here.
  EXPECT_EQ(proto.ByteSizeLong(), 993u);
  // Fatal, because the loop indexes five entries and message_type(i) must stay below the count.
  ASSERT_EQ(file->message_type_count(), 5);
  const char* messages[] = {"FileOptions", "MessageOptions", "LogMessageOptions", "FieldOptions", "LogFieldOptions"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  ASSERT_EQ(file->extension_count(), 5);
  const struct {
    const char* name;
    const char* extends;
    int number;
  } extensions[] = {
      {"TelemetryFileOptions", "google.protobuf.FileOptions", 77000},
      {"TelemetryMessageOptions", "google.protobuf.MessageOptions", 77000},
      {"TelemetryLogMessageOptions", "google.protobuf.MessageOptions", 77001},
      {"TelemetryFieldOptions", "google.protobuf.FieldOptions", 77000},
      {"TelemetryLogFieldOptions", "google.protobuf.FieldOptions", 77001},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(file->extension(i)->name(), extensions[i].name);
    EXPECT_EQ(file->extension(i)->containing_type()->full_name(), extensions[i].extends);
    EXPECT_EQ(file->extension(i)->number(), extensions[i].number);
  }
  EXPECT_EQ(options::MessageOptions::descriptor()->FindFieldByName("realtime")->number(), 100);
  EXPECT_EQ(options::FieldOptions::descriptor()->FindFieldByName("realtime")->number(), 200);
}

TEST(TelemetrySchemas, EachMessageNamesItselfAndSetsItsOptions) {
  const struct {
    const Descriptor* descriptor;
    bool realtime;
  } cases[] = {
      {telemetry::Compaction::descriptor(), true},        {telemetry::DownloadPerformance::descriptor(), true},
      {telemetry::GarbageCollection::descriptor(), true}, {telemetry::RepairDetails::descriptor(), true},
      {telemetry::RepairFailure::descriptor(), true},     {telemetry::TransparentProxy::descriptor(), true},
      {telemetry::TruncatedError::descriptor(), true},    {telemetry::Unrecognized::descriptor(), false},
  };
  for (const auto& c : cases) {
    const Descriptor* d = c.descriptor;
    SCOPED_TRACE(d->full_name());
    EXPECT_EQ(d->full_name(), "Corvanta.Telemetry.Distribution.Kavo." + d->name());
    EXPECT_EQ(d->file()->name(), d->name() + ".proto");
    EXPECT_EQ(d->file()->options().GetExtension(options::TelemetryFileOptions).telemetry_message(), d->name());
    const auto& messageOptions = d->options().GetExtension(options::TelemetryMessageOptions);
    // Presence is tested apart from the value, since the value alone cannot tell an explicit
    // setting from the default.
    EXPECT_TRUE(messageOptions.has_realtime());
    EXPECT_EQ(messageOptions.realtime(), c.realtime);
    EXPECT_FALSE(d->options().HasExtension(options::TelemetryLogMessageOptions));
    // The extension is absent, so GetExtension hands back its default instance, and the defaults
    // are what gets checked.
    const auto& log = d->options().GetExtension(options::TelemetryLogMessageOptions);
    EXPECT_FALSE(log.is_json());
    EXPECT_EQ(log.grok(), "");
    EXPECT_EQ(d->field(0)->name(), "product");
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* field = d->field(i);
      // String fields must carry the field options and fields of other types must not. The field
      // name is printed because the trace gives only the message.
      const bool text = field->type() == google::protobuf::FieldDescriptor::TYPE_STRING;
      EXPECT_EQ(field->options().HasExtension(options::TelemetryFieldOptions), text) << field->name();
    }
  }
  const Descriptor* proxy = telemetry::TransparentProxy::descriptor();
  EXPECT_EQ(
      proxy->FindFieldByName("server_path")->options().GetExtension(options::TelemetryFieldOptions).elastic_analyzer(),
      "simple");
  EXPECT_EQ(
      proxy->FindFieldByName("host_one")->options().GetExtension(options::TelemetryFieldOptions).elastic_analyzer(),
      "keyword");
  EXPECT_EQ(telemetry::DownloadPerformance::descriptor()->FindFieldByNumber(5), nullptr);
}

TEST(TelemetrySchemas, OptionsTravelAsLengthDelimitedExtensionFields) {
  google::protobuf::DescriptorProto proto;
  // The key is 77000 * 8 + 2 = 616002, written as the varint C2 CC 25. Then comes the length 3,
  // and inside it the key 100 * 8 + 0 = 800 as A0 06 with the value 1.
  telemetry::Compaction::descriptor()->CopyTo(&proto);
  // TelemetryMessageOptions (77000) holding realtime (100) = true.
  EXPECT_EQ(proto.options().SerializeAsString(), std::string("\xC2\xCC\x25\x03\xA0\x06\x01", 7));
}

TEST(TelemetrySchemas, OnlyPresentFieldsAreWrittenAlsoWhenTheyHoldDefaults) {
  telemetry::RepairDetails details;
  EXPECT_EQ(details.SerializeAsString(), "");
  // Setting a field to its default still marks it present. The key 0x58 is 88 = 11 * 8 + 0, field
  // 11 as a varint, followed by the value 0; the explicit length 2 keeps that zero byte in the
  // expected string.
  details.set_removed_index_files(false);
  EXPECT_EQ(details.SerializeAsString(), std::string("\x58\x00", 2));
}

}  // namespace
}  // namespace kavo
