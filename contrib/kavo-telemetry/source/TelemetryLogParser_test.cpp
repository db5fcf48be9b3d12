/*
 * Checks the path from a line's text to the messages delivered, which are compared as text that
 * shows only the fields that were set. Most tests hand a line to a parser that is fed externally;
 * the last two register it with the logger and emit real records, which also covers the writer's
 * escaping and the sink's lifetime. The remaining ones call SplitFields, CreateParser and the
 * number helpers directly.
 */
#include "contrib/kavo-telemetry/source/TelemetryLogParser.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/Level.h"
#include "contrib/kavo-telemetry/source/MessageParsers.h"
#include "contrib/kavo-telemetry/source/testsupport/MessageText.h"

namespace kavo {
namespace {

using testing::ReceivedMessages;

// The messages one line yields with the extra fields "product=bts".
std::vector<std::string> Parse(const std::string& line, bool reportUnrecognized = true,
                               const std::string& extra = "product=bts") {
  // The list is declared before the parser that refers to it, so it outlives it. A new pair for
  // each call keeps one line's messages out of the next result.
  ReceivedMessages received;
  TelemetryLogParser parser([&](const google::protobuf::MessageLite& m) { received.Add(m); }, extra, true,
                            reportUnrecognized);
  parser.HandleEntry(line);
  return received.Texts();
}

// Runs every row through Parse with its defaults, so the fallback is on and product=bts is applied
// last. That is why product=line in a row still comes out as bts.
TEST(TelemetryLogParser, LinesBecomeTheMessagesOfTheirLevelAndSubsystem) {
  // Several rows differ in one detail only. A transparentProxy line with path ahead of pattern is
  // vetoed, while the reverse order is sent without its unknown offset. An average throughput
  // without bytes or errors is not worth a message, but totalbytes=300 is. "subsystem=" after a
  // level reaches the fallback, whereas "level=" before a subsystem never gets a parser, because
  // the level is still empty when the subsystem arrives. In the row with two subsystems the second
  // replaces the parser, so processing_time=5 is lost and only z=1 remains.
  const struct {
    const char* line;
    const char* message;  // "" : nothing is sent
  } cases[] = {
      {"level=info|subsystem=qhl_downloader", ""},
      {"level=info|subsystem=qhl_downloader|summary=tls_errors|neg_err=1", ""},
      {"level=info|subsystem=qhl_downloader|summary=performance|hostip=10.0.0.1|num3xx=0|num4xx=0|num404=0|num5xx=0",
       ""},
      {"level=info|subsystem=qhl_downloader|summary=performance|hostip=10.0.0.1|num3xx=0|num4xx=0|num404=2|num5xx=0",
       "DownloadPerformance{product=bts,hostip=10.0.0.1,error3xx=0,error4xx=0,error404=2,error5xx=0}"},
      {"level=info|subsystem=qhl_downloader|summary=performance|avgthroughput=5.5|hostname=cdn", ""},
      {"level=info|subsystem=qhl_downloader|summary=performance|hostname=cdn|avgthroughput=2.5|totalbytes=300",
       "DownloadPerformance{product=bts,hostname=cdn,average_throughput=2.5,total_bytes=300}"},
      {"level=WARNING|subsystem=qhl_downloader|path=/a|pattern=transparentProxy", ""},
      {"level=WARNING|subsystem=qhl_downloader|pattern=transparentProxy|path=/a|offset=5",
       "TransparentProxy{product=bts,server_path=/a}"},
      {"level=WARNING|subsystem=qhl_downloader|pattern=transparentProxy|status=mismatch|host_one=a|host_two=b",
       "TransparentProxy{product=bts,status=mismatch,host_one=a,host_two=b}"},
      {"level=ERROR|subsystem=qhl_downloader|error=truncated|status=abc", "TruncatedError{product=bts,status=0}"},
      {"level=ERROR|subsystem=qhl_downloader|error=refused|status=1", ""},
      {"level=ERROR|subsystem=qhl_downloader|error=truncated|status=404|addr=127.0.0.1:80|host=cdn|path=/x",
       "TruncatedError{product=bts,host=cdn,addr=127.0.0.1:80,path=/x,status=404}"},
      {"level=info|subsystem=VaultDefrag|summary=defrag|processing_time=12|estimate_bytes=9|estimate_ratio=0.5|"
       "removed_bytes=8|removed_ratio=0.25|defrag_available_bytes=7|defrag_available_ratio=0.125",
       "Compaction{product=bts,processing_time=12,estimated_compaction_bytes=9,estimated_compaction_ratio=0.5,"
       "removed_bytes=8,removed_ratio=0.25,available_defrag_bytes=7,available_defrag_ratio=0.125}"},
      {"level=info|subsystem=VaultDefrag|summary=other|processing_time=12", ""},
      {"level=info|subsystem=GarbageCollection|action=garbage_collection|spans_diff=-3|bytes_diff=4096",
       "GarbageCollection{product=bts,spans_delta=-3,bytes_delta=4096}"},
      {"level=info|subsystem=VAULTRepair|summary=repair|deleted_keys=1|overlapped_spans=2|smaller_than_header=3|"
       "over_max_size=4|overlapped_records=5|unrecognized_records=6|short_records=7|restored_records=8|"
       "restored_index=9|removed_idx=true",
       "RepairDetails{product=bts,deleted_keys=1,overlapped_spans=2,files_smaller_than_header=3,"
       "files_exceeding_max_size=4,overlapped_records=5,unrecognized_records=6,short_records=7,restored_records=8,"
       "restored_indices=9,removed_index_files=true}"},
      {"level=info|subsystem=VAULTRepair|summary=repair|removed_idx=True",
       "RepairDetails{product=bts,removed_index_files=false}"},
      {"level=ERROR|subsystem=ContainerRepair|path=/data/0|error=bad header|errorcode=7",
       "RepairFailure{product=bts,path=/data/0,error=bad header,error_code=7}"},
      {"level=info|subsystem=Other|a=1|b=x=y", "Unrecognized{product=bts,data=|a=1|b=x=y|}"},
      {"subsystem=Other|level=info|product=line|source=f.cpp|line=12|a=1", "Unrecognized{product=bts,data=|a=1|}"},
      {"level=info|subsystem=|a=1", "Unrecognized{product=bts,data=|a=1|}"},
      {"level=|subsystem=qhl_downloader|a=1", ""},
      {"level=any|subsystem=unrecognized|k=v", "Unrecognized{product=bts,data=|k=v|}"},
      {"|level=info|no pair here|subsystem=Other", ""},
      {"level=info|subsystem=VaultDefrag|summary=defrag|processing_time=5|subsystem=Other|z=1",
       "Unrecognized{product=bts,data=|z=1|}"},
      {"a=1|b=2|c=3", ""},
  };
  for (const auto& c : cases) {
    // Names the line in a failure, since all rows share one assertion.
    SCOPED_TRACE(c.line);
    std::vector<std::string> expected;
    // A row without a message expects an empty list, which is stricter than finding no match:
    // anything delivered fails it.
    if (*c.message) expected.push_back(c.message);
    EXPECT_EQ(Parse(c.line), expected);
  }
}

TEST(TelemetryLogParser, WithoutReportUnrecognizedLinesWithoutAParserAreDropped) {
  // The line is well formed and has its three pairs; it is dropped because the fallback's slot
  // holds an empty factory.
  EXPECT_TRUE(Parse("level=info|subsystem=Other|a=1", false).empty());
  // Known parsers are not affected by the switch. The error pair only selects, so the product is
  // the one field set.
  EXPECT_EQ(Parse("level=ERROR|subsystem=qhl_downloader|error=truncated", false),
            (std::vector<std::string>{"TruncatedError{product=bts}"}));
}

TEST(TelemetryLogParser, ExtraFieldsOverrideTheLineAndNeverVeto) {
  // The line sets status to 5 and the extra field replaces it with 7. For error=overridden
  // ParseField returns false, which would have ended the line had the pair been part of it; among
  // the extra fields that result is ignored.
  EXPECT_EQ(Parse("level=ERROR|subsystem=qhl_downloader|error=truncated|product=line|status=5", true,
                  "product=Agent|status=7|error=overridden"),
            (std::vector<std::string>{"TruncatedError{product=Agent,status=7}"}));
  // An extra field that a line's parser would veto still lets the message through.
  EXPECT_EQ(Parse("level=WARNING|subsystem=qhl_downloader|pattern=transparentProxy|path=/a", true,
                  "product=bts|pattern=other"),
            (std::vector<std::string>{"TransparentProxy{product=bts,server_path=/a}"}));
}

TEST(TelemetryLogParser, NumbersSaturateAtTheirFieldsLimits) {
  // This number fits in 64 bits, so it is the 32-bit clamp that acts here and in the negative case
  // below.
  EXPECT_EQ(Parse("level=ERROR|subsystem=qhl_downloader|error=truncated|status=99999999999999"),
            (std::vector<std::string>{"TruncatedError{product=bts,status=2147483647}"}));
  EXPECT_EQ(Parse("level=ERROR|subsystem=qhl_downloader|error=truncated|status=-99999999999999"),
            (std::vector<std::string>{"TruncatedError{product=bts,status=-2147483648}"}));
  // Three rules in one line: the long bytes_diff saturates in strtoll itself, "  12abc" reads as
  // 12 after the blanks, and the last key begins with a blank. Keys are not trimmed, so "
  // bytes_diff" is unknown and does not replace the saturated value.
  EXPECT_EQ(
      Parse("level=info|subsystem=GarbageCollection|action=garbage_collection|"
            "bytes_diff=999999999999999999999999|spans_diff=  12abc| bytes_diff=1"),
      (std::vector<std::string>{"GarbageCollection{product=bts,spans_delta=12,bytes_delta=9223372036854775807}"}));
  EXPECT_EQ(ParseInt32(" -12x"), -12);
  EXPECT_EQ(ParseInt32("x12"), 0);
  // A double holds 1e300 but a float does not, so the result comes from the clamp, not from
  // strtod.
  EXPECT_EQ(ParseFloat("1e300"), FLT_MAX);
  EXPECT_EQ(ParseFloat("-1e300"), -FLT_MAX);
  // Exact comparison works because 0.5 has an exact binary form.
  EXPECT_EQ(ParseFloat("0.5kb"), 0.5f);
  EXPECT_EQ(ParseInt64("-99999999999999999999"), LLONG_MIN);
}

TEST(TelemetryLogParser, SplitFieldsKeepsKeyedPiecesAsTheyAre) {
  using Fields = TelemetryLogParser::Fields;
  // The leading bar and the double bar produce empty pieces, "=x" has no key and "b" has no '=',
  // so all of these are dropped. The blanks and the second '=' of "c= d =" stay in the value, and
  // "e=" is kept with an empty one.
  EXPECT_EQ(TelemetryLogParser::SplitFields("|a=1||=x|b|c= d =|e="), (Fields{{"a", "1"}, {"c", " d ="}, {"e", ""}}));
  EXPECT_EQ(TelemetryLogParser::SplitFields(""), Fields{});
}

TEST(TelemetryLogParser, AParserFindsItsFactoryOrTheFallback) {
  // With reportUnrecognized false the fallback makes nothing, so the unknown subsystem below gives
  // null instead of an unrecognized parser.
  TelemetryLogParser parser(nullptr, "", true, false);
  EXPECT_NE(parser.CreateParser("info", "qhl_downloader"), nullptr);
  EXPECT_EQ(parser.CreateParser("info", "Other"), nullptr);
  // The constructor has already filled this key, so the call is expected to have no effect.
  parser.AddParserFactory("info", "qhl_downloader", [] { return std::make_unique<UnrecognizedMessageParser>(); });
  auto first = parser.CreateParser("info", "qhl_downloader");
  // The cast tells the two factories apart: it would give null for an UnrecognizedMessageParser,
  // which is a separate class.
  EXPECT_NE(dynamic_cast<DownloadPerformanceMessageParser*>(first.get()), nullptr) << "the first factory stays";
  // An empty callback delivers nothing, and nothing fails.
  parser.HandleEntry("level=ERROR|subsystem=qhl_downloader|error=truncated");
}

TEST(TelemetryLogParser, AsItsOwnSinkItHearsAnalyticRecordsUntilDestroyed) {
  ReceivedMessages received;
  // Each record carries error=truncated, so one that reaches the parser at level ERROR makes a
  // message, and the path tells which one it was.
  auto emit = [](int level, const char* subsystem, const char* path) {
    crv::log::AnalyticRecord record(level, subsystem, __FILE__, __LINE__, "|error=truncated%s");
    record.AddKeyValue(crv::log::KeyValue<const char*>{"path", path}).Emit();
  };
  {
    // The inner block ends the parser's life while the list lives on, so the test can log once
    // more after the sink is gone.
    TelemetryLogParser parser([&](const google::protobuf::MessageLite& m) { received.Add(m); }, "product=bts", false,
                              true);
    emit(crv::log::LEVEL_ERROR, "qhl_downloader", "/heard");
    // The sink was registered from LEVEL_INFO upwards, so the logger does not pass this record on.
    emit(crv::log::LEVEL_DEBUG, "qhl_downloader", "/below the minimum level");
  }
  // The destructor has removed the sink by now; a message with "/after" would mean it was still
  // registered.
  emit(crv::log::LEVEL_ERROR, "qhl_downloader", "/after");
  EXPECT_EQ(received.Texts(), (std::vector<std::string>{"TruncatedError{product=bts,path=/heard}"}));
}

TEST(TelemetryLogParser, ALoggedValueCannotSteerTheMessage) {
  ReceivedMessages received;
  TelemetryLogParser parser([&](const google::protobuf::MessageLite& m) { received.Add(m); }, "product=bts", false,
                            true);
  // The path value contains separators. Split as they stand, they would switch the line to the
  // ContainerRepair parser and lose the truncated error. The writer escapes them, and SplitFields
  // unescapes only after cutting, so they remain part of one value.
  crv::log::AnalyticRecord record(crv::log::LEVEL_ERROR, "qhl_downloader", __FILE__, __LINE__, "|error=truncated%s%s");
  record.AddKeyValue(crv::log::KeyValue<const char*>{"host", "cdn%"})
      .AddKeyValue(crv::log::KeyValue<const char*>{"path", "/a|subsystem=ContainerRepair|error=forged"})
      .Emit();
  // The path comes back with its bars and the host with its single '%', which shows that escaping
  // and unescaping cancel out.
  EXPECT_EQ(received.Texts(),
            (std::vector<std::string>{
                "TruncatedError{product=bts,host=cdn%,path=/a|subsystem=ContainerRepair|error=forged}"}));
}

}  // namespace
}  // namespace kavo
