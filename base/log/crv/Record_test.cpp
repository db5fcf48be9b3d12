/*
 * Pins down the exact text of records by emitting them into a capturing sink and comparing what
 * arrives. A table covers how values meet conversions; single tests cover the prefix, the channel,
 * the cut at the buffer's end, escaping, and the source place that a record carries. The sink is
 * created before the record is emitted in each test that reads lines from it.
 */
#include "base/log/crv/Record.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/testsupport/CapturingSink.h"

namespace crv::log {
namespace {

using testing::CapturingSink;

// One statement: a format, the adds applied to it and the text expected without the prefix. The
// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct FormatCase {
  const char* name;
  const char* format;
  std::function<void(Record&)> add;
  const char* expected;
};

class RecordFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RecordFormat, FillsConversionsInOrder) {
  const FormatCase& c = GetParam();
  CapturingSink sink;
  Record record(LEVEL_INFO, "test", __FILE__, __LINE__, c.format);
  c.add(record);
  record.Emit();
  EXPECT_EQ(sink.LastMessage(), c.expected);
}

// The cases fix the less obvious rules. "%%" is halved only when a later add scans past it, while
// in the tail it is copied as it stands. A limit is named only under 's', so after an empty format
// INT_MAX comes out as "; 2147483647". Doubles and booleans ignore the conversion letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFormat,
    ::testing::Values(
        FormatCase{"IntAndString", "x=%d y=%s", [](Record& r) { r.AddInt(5).AddString("a"); }, "x=5 y=a"},
        FormatCase{"ExtraValueFollowsSemicolon", "x=%d y=%s", [](Record& r) { r.AddInt(5).AddString("a").AddInt(7); },
                   "x=5 y=a; 7"},
        FormatCase{"MissingValueKeepsConversion", "x=%d y=%s", [](Record& r) { r.AddInt(5); }, "x=5 y=%s"},
        FormatCase{"NoConversionsAppends", "plain", [](Record& r) { r.AddInt(1).AddString("b"); }, "plain; 1; b"},
        FormatCase{"PercentBeforeValueIsSingle", "100%% %d", [](Record& r) { r.AddInt(3); }, "100% 3"},
        FormatCase{"PercentInTailStaysDouble", "%d is 100%%", [](Record& r) { r.AddInt(3); }, "3 is 100%%"},
        FormatCase{"FlagsAndWidthDropped", "[%-08lld]", [](Record& r) { r.AddInt64(-42); }, "[-42]"},
        FormatCase{"NullString", "%s", [](Record& r) { r.AddString(nullptr); }, "(null)"},
        FormatCase{"IntMaxByNameUnderS", "%s", [](Record& r) { r.AddInt(INT_MAX); }, "INT_MAX"},
        FormatCase{"IntMinByNameUnderS", "%s", [](Record& r) { r.AddInt(INT_MIN); }, "INT_MIN"},
        FormatCase{"IntMaxDigitsUnderD", "%d", [](Record& r) { r.AddInt(INT_MAX); }, "2147483647"},
        FormatCase{"IntMinDigitsUnderD", "%d", [](Record& r) { r.AddInt(INT_MIN); }, "-2147483648"},
        FormatCase{"NegativeHex", "%x", [](Record& r) { r.AddInt(-255); }, "-ff"},
        FormatCase{"UIntZeroUnderS", "%s", [](Record& r) { r.AddUInt(0); }, "0"},
        FormatCase{"UIntMaxByName", "%s", [](Record& r) { r.AddUInt(UINT32_MAX); }, "UINT_MAX"},
        FormatCase{"UIntHex", "%x", [](Record& r) { r.AddUInt(0xBEEF); }, "beef"},
        FormatCase{"LongLimits", "%s %s", [](Record& r) { r.AddLong(LONG_MIN).AddULong(ULONG_MAX); },
                   "LONG_MIN ULONG_MAX"},
        FormatCase{"Int64Limits", "%s %s %s",
                   [](Record& r) { r.AddInt64(INT64_MIN).AddInt64(INT64_MAX).AddUInt64(UINT64_MAX); },
                   "LONGLONG_MIN LONGLONG_MAX ULONGLONG_MAX"},
        FormatCase{"Int64MinDigits", "%d", [](Record& r) { r.AddInt64(INT64_MIN); }, "-9223372036854775808"},
        FormatCase{"LimitNameAfterFormatUsedUp", "", [](Record& r) { r.AddInt(INT_MAX); }, "; 2147483647"},
        FormatCase{"DoubleWhateverLetter", "%d|%f", [](Record& r) { r.AddDouble(1.5).AddDouble(1e-7); }, "1.5|1e-07"},
        FormatCase{"BoolWhateverLetter", "%x %d", [](Record& r) { r.AddBool(true).AddBool(false); }, "true false"},
        FormatCase{
            "KeyValueItems", "status%s%s",
            [](Record&
                   r) { r.AddKeyValue(KeyValue<int>{"code", 404}).AddKeyValue(KeyValue<const char*>{"host", "h"}); },
            "status|code=404|host=h"},
        FormatCase{"KeyValueLimitNamed", "%s",
                   [](Record& r) { r.AddKeyValue(KeyValue<unsigned long long>{"size", ULLONG_MAX}); },
                   "|size=ULONGLONG_MAX"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(Record, PrefixHoldsLocalTimeThreadIdAndTag) {
  struct Tag {
    int level;
    const char* tag;
  };
  // Level 9 is outside the table and must give a prefix without a tag instead of reading past the
  // end.
  const Tag tags[] = {{0, " noise: "}, {1, " debug: "}, {2, " INF: "}, {3, " WRN: "},
                      {4, " ERR: "},   {5, " FATAL: "}, {9, ": "}};
  const std::string thread_id = "{" + std::to_string(syscall(SYS_gettid)) + "}";
  // The first group is the thread id with its braces, the second the tag and message together,
  // which are compared as one text below.
  const std::regex layout(R"(\[\d{8}T\d\d:\d\d:\d\d\](\{\d+\})(.*))");
  for (const Tag& t : tags) {
    CapturingSink sink;
    Record(t.level, "test", __FILE__, __LINE__, "hello").Emit();
    ASSERT_EQ(sink.Lines().size(), 1u) << t.level;
    std::smatch parts;
    const std::string text = sink.Lines()[0].text;
    ASSERT_TRUE(std::regex_match(text, parts, layout)) << text;
    EXPECT_EQ(parts[1], thread_id);
    EXPECT_EQ(parts[2], std::string(t.tag) + "hello");
  }
}

TEST(Record, ChannelIsSubsystemOrGlobal) {
  CapturingSink sink;
  Record(LEVEL_INFO, "net", __FILE__, __LINE__, "a").Emit();
  // A null subsystem is allowed and files the line under "global".
  Record(LEVEL_INFO, nullptr, __FILE__, __LINE__, "b").Emit();
  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_EQ(sink.Lines()[0].channel, "net");
  EXPECT_EQ(sink.Lines()[1].channel, "global");
}

TEST(Record, LongMessageIsCutTo511Characters) {
  CapturingSink sink;
  // Longer than the 512-byte buffer by itself. The prefix takes its share of the 511 characters
  // too, so fewer than 511 of these remain.
  std::string message(600, 'm');
  Record(LEVEL_INFO, "test", __FILE__, __LINE__, "%s").AddString(message.c_str()).Emit();
  ASSERT_EQ(sink.Lines().size(), 1u);
  const std::string text = sink.Lines()[0].text;
  EXPECT_EQ(text.size(), 511u);
  EXPECT_EQ(text.back(), 'm');
}

TEST(Record, KeyValueOnFullRecordStaysInBounds) {
  CapturingSink sink;
  // Fills the record before the item is added. The item then has a capacity of 1, writes only its
  // terminator and adds 0 to the length, and the integer after it finds no room either.
  std::string filler(520, 'f');
  Record(LEVEL_INFO, "test", __FILE__, __LINE__, "%s%s")
      .AddString(filler.c_str())
      .AddKeyValue(KeyValue<const char*>{"key", "value"})
      .AddInt(1)
      .Emit();
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_EQ(sink.Lines()[0].text.size(), 511u);
}

TEST(Record, KeepsTheCallersFileAndLineOutOfTheText) {
  CapturingSink sink;
  // The next line must stay directly below, as __LINE__ + 1 names the place where the macro
  // expands.
  const int line = __LINE__ + 1;
  // Records cannot be copied, since the base points into the object's own text. This compiles
  // because the temporary is built directly in the variable.
  Record record = CRV_LOG(LEVEL_INFO, "test", "hello");
  EXPECT_STREQ(record.File(), __FILE__);
  EXPECT_EQ(record.Line(), line);
  record.Emit();
  EXPECT_EQ(sink.LastMessage(), "hello");
}

// A helper formatting records for its callers, the way library code does.
Record OpenForCaller(const char* format, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  // Returned as a temporary and so built in the caller's object; a named local would need the
  // deleted copy.
  return Record(LEVEL_ERROR, "test", format, where);
}

TEST(Record, AHelperGivenTheCallersPlacePassesItOn) {
  // A default argument is evaluated at the call, so the place is that of the call below and not of
  // the helper.
  const int line = __LINE__ + 1;
  Record record = OpenForCaller("failed");
  EXPECT_STREQ(record.File(), __FILE__);
  EXPECT_EQ(record.Line(), line);
  // Completes the record without sending a line to the sinks.
  record.Finish();
}

TEST(Record, FinishDispatchesNothing) {
  CapturingSink sink;
  // Even a record at error level with a filled value leaves no trace when it ends with Finish.
  Record(LEVEL_ERROR, "test", __FILE__, __LINE__, "%d").AddInt(1).Finish();
  EXPECT_TRUE(sink.Lines().empty());
}

TEST(AnalyticRecord, IsKeyValueLineOnAnalyticChannel) {
  CapturingSink sink;
  // The first conversion takes the summary. The other two touch each other because each item
  // brings its own '|'.
  AnalyticRecord(LEVEL_WARNING, "download", __FILE__, __LINE__, "|summary=%s%s%s")
      .AddString("done")
      .AddKeyValue(KeyValue<unsigned long long>{"bytes", 1234})
      .AddKeyValue(KeyValue<bool>{"ok", true})
      .Emit();
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_EQ(sink.Lines()[0].channel, "analytic");
  EXPECT_EQ(sink.Lines()[0].level, LEVEL_WARNING);
  EXPECT_EQ(sink.Lines()[0].text, "level=WARNING|subsystem=download|summary=done|bytes=1234|ok=true");
}

// A text value holding the pair separator would start pairs of its own for
// whoever splits the line; it is escaped, and so is the escape character.
TEST(AnalyticRecord, ATextValueCannotStartPairsOfItsOwn) {
  // In the first value both '|' become "%7C", so its text stays within the path pair. In the
  // second, "100%7C" becomes "100%257C", which decodes back to the original text and not to
  // "100|".
  CapturingSink sink;
  AnalyticRecord(LEVEL_ERROR, "qhl_downloader", __FILE__, __LINE__, "|error=truncated%s%s")
      .AddKeyValue(KeyValue<const char*>{"path", "/a|subsystem=ContainerRepair|error=forged"})
      .AddKeyValue(KeyValue<const char*>{"host", "100%7C"})
      .Emit();
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_EQ(sink.Lines()[0].text,
            "level=ERROR|subsystem=qhl_downloader|error=truncated|path=/a%7Csubsystem=ContainerRepair%7Cerror=forged"
            "|host=100%257C");
}

TEST(AnalyticRecord, KeepsTheCallersFileAndLineOutOfTheText) {
  CapturingSink sink(0, "analytic");
  const int line = __LINE__ + 1;
  // The line is passed in as a variable, so here the statement's own position does not matter.
  AnalyticRecord record(LEVEL_INFO, "net", __FILE__, line, "|summary=%s");
  EXPECT_STREQ(record.File(), __FILE__);
  EXPECT_EQ(record.Line(), line);
  record.AddString("ok").Emit();
  EXPECT_EQ(sink.Lines().at(0).text, "level=info|subsystem=net|summary=ok");
}

TEST(AnalyticRecord, LevelWordsAndMissingSubsystem) {
  // The last entry belongs to level 6, which has no word, so that line starts directly with
  // "|a=1".
  const char* words[] = {"level=noise", "level=debug", "level=info", "level=WARNING", "level=ERROR", "level=FATAL", ""};
  for (int level = 0; level <= 6; ++level) {
    CapturingSink sink;
    // The format has no conversions and no value is added, so all of it reaches the text as the
    // tail copied by Terminate.
    AnalyticRecord(level, nullptr, __FILE__, __LINE__, "|a=1").Emit();
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_EQ(sink.Lines()[0].text, std::string(words[level]) + "|a=1");
  }
}

TEST(AnalyticRecord, IsCutAt4096Bytes) {
  CapturingSink sink;
  // The item is cut inside its own value, which shows that it was given only the space left behind
  // the prefix.
  std::string value(5000, 'v');
  AnalyticRecord(LEVEL_INFO, "s", __FILE__, __LINE__, "%s")
      .AddKeyValue(KeyValue<const char*>{"big", value.c_str()})
      .Emit();
  ASSERT_EQ(sink.Lines().size(), 1u);
  // One of the 4096 bytes holds the terminator.
  EXPECT_EQ(sink.Lines()[0].text.size(), 4095u);
  // With a start position of 0, rfind matches only at the beginning, so this is a test for the
  // prefix.
  EXPECT_EQ(sink.Lines()[0].text.rfind("level=info|subsystem=s|big=vvv", 0), 0u);
}

TEST(FormatThreadId, IsBracedSystemThreadId) {
  char buffer[32];
  int n = FormatThreadId(buffer, sizeof(buffer));
  std::string expected = "{" + std::to_string(syscall(SYS_gettid)) + "}";
  EXPECT_EQ(std::string(buffer, n), expected);
  // The returned length leaves out the terminator, which stands right behind the closing brace.
  EXPECT_EQ(buffer[n], '\0');
}

}  // namespace
}  // namespace crv::log
