/*
 * Checks reading, re-emitting, normalising and redacting of arguments, mostly through
 * InstallerCommandLine and its real options. The usual path is Parse, then a look at Options() or
 * a comparison of Emit's output, where the order counts too. The typed cases run from a table, and
 * so do redaction and install paths. Each test builds its own command line; the logging test also
 * switches the log on and shuts it down again.
 */
#include "src/Bootstrapper/CommandLine.h"

#include <gtest/gtest.h>

#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "src/Bootstrapper/InstallerCommandLine.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

// FormatArguments appends, so each call starts from an empty list.
Args Emit(const CommandLine& commandLine) {
  Args out;
  commandLine.FormatArguments(out);
  return out;
}

TEST(CommandLine, DefaultsWithoutArguments) {
  InstallerCommandLine line;
  line.Parse(NormaliseProcessArguments({"/path/Setup"}));
  EXPECT_EQ(line.Options().transport, 2);
  EXPECT_EQ(line.Options().cmdver, 0);
  EXPECT_FALSE(line.Options().elevated);
  // Defaults were never given, so they are not written out, not even the transport of 2.
  EXPECT_TRUE(Emit(line).empty());
}

struct TypedCase {
  const char* argument;
  bool given;  // parsed and entered for re-emission
  // Not looked at when `given` is false; those rows leave it empty.
  const char* emitted;
};

class TypedOptions : public testing::TestWithParam<TypedCase> {};

TEST_P(TypedOptions, ParseAndReEmit) {
  const TypedCase& c = GetParam();
  InstallerCommandLine line;
  line.Parse({c.argument});
  // Holds for refused values too: "--cmdver=3a" names a known option, so it is dropped and not
  // kept as unrecognised.
  EXPECT_TRUE(line.Unrecognised().empty());
  EXPECT_EQ(Emit(line), c.given ? Args{c.emitted} : Args{});
}

// The rows sit at the edges of each kind: a value of quotes alone trims to nothing, 2147483647 is
// the largest int32_t and one more is refused, "+3" comes back as "3" because the number is
// written and not the text, and a flag accepts an empty value but not "1".
INSTANTIATE_TEST_SUITE_P(
    Table, TypedOptions,
    testing::Values(TypedCase{"--locale=enUS", true, "--locale=enUS"}, TypedCase{"--lang=deDE", true, "--lang=deDE"},
                    TypedCase{"--locale=\"frFR\"", true, "--locale=frFR"}, TypedCase{"--locale=", false, ""},
                    TypedCase{"--locale=\"\"\"", false, ""}, TypedCase{"--elevated", true, "--elevated"},
                    TypedCase{"--elevated=", true, "--elevated"}, TypedCase{"--elevated=\"\"", true, "--elevated"},
                    TypedCase{"--elevated=1", false, ""}, TypedCase{"--cmdver=+3", true, "--cmdver=3"},
                    TypedCase{"--cmdver=-7", true, "--cmdver=-7"},
                    TypedCase{"--cmdver=2147483647", true, "--cmdver=2147483647"},
                    TypedCase{"--cmdver=2147483648", false, ""}, TypedCase{"--cmdver=3a", false, ""},
                    TypedCase{"--cmdver=+", false, ""}, TypedCase{"--cmdver=+-3", false, ""},
                    TypedCase{"--cmdver=", false, ""}, TypedCase{"--mode=a=b", true, "--mode=a=b"}));

TEST(CommandLine, SharedFieldAndFailedValuesKeepTheField) {
  InstallerCommandLine line;
  // "--lang" and "--locale" write one field. The empty "--locale=" comes last and is refused, so
  // "deDE" stays.
  line.Parse({"--lang=deDE", "--cmdver=x", "--elevated=1", "--locale="});
  EXPECT_EQ(line.Options().locale, "deDE");
  EXPECT_EQ(line.Options().cmdver, 0);
  EXPECT_FALSE(line.Options().elevated);
  // A second Parse adds to the first: "lang" is still marked as given and now shows the new value.
  line.Parse({"--locale=enUS"});
  // Both names are emitted, each with the shared field's value.
  EXPECT_EQ(Emit(line), (Args{"--lang=enUS", "--locale=enUS"}));
}

TEST(CommandLine, UnrecognisedArgumentsFollowTheKnownOnesUnchanged) {
  InstallerCommandLine line;
  // "--Locale" fails the case-sensitive lookup, and "--a1=2" fails the pattern because of its
  // digit. "--session" is known and so moves to the front, while the rest keep their order.
  line.Parse({"--Locale=enUS", "--foo=bar", "-x", "--session=s1", "plain", "--a1=2"});
  EXPECT_EQ(line.Options().locale, "");
  EXPECT_EQ(Emit(line), (Args{"--session=s1", "--Locale=enUS", "--foo=bar", "-x", "plain", "--a1=2"}));
}

TEST(CommandLine, RestartCopyReEmitsSortedWithoutChangingTheOriginal) {
  InstallerCommandLine line;
  line.Parse({"--session=s1", "--foo", "--locale=enUS"});
  // The copy needs formatters bound to its own fields. If it shared the original's, SetOption on
  // the copy would change the original's cmdver and locale.
  InstallerCommandLine copy(line);
  // Marks the option as given without any parsing, which is why "--cmdver=1" shows up, sorted to
  // the front.
  copy.SetOption(copy.cmdver, 1);
  EXPECT_EQ(Emit(copy), (Args{"--cmdver=1", "--locale=enUS", "--session=s1", "--foo"}));
  EXPECT_EQ(line.Options().cmdver, 0);
  EXPECT_EQ(Emit(line), (Args{"--locale=enUS", "--session=s1", "--foo"}));
  // Setting through the copy never writes into the original's record.
  copy.SetOption(copy.locale, std::string("deDE"));
  EXPECT_EQ(line.Options().locale, "enUS");
}

// SetOption does not go through Parse, so it can store an empty text that "--installpath=" on the
// command line could not. The text is still written, with nothing after "=", whereas a cleared
// flag yields no argument.
TEST(CommandLine, SetOptionEmitsEmptyTextsButNotClearedFlags) {
  InstallerCommandLine line;
  line.SetOption(line.installpath, std::string());
  line.SetOption(line.elevated, false);
  EXPECT_EQ(Emit(line), (Args{"--installpath="}));
}

TEST(CommandLine, LogsKnownOptionsAndRefusedValues) {
  auto captured = std::make_shared<qhav::log::testing::Captured>();
  qhav::log::Enable();
  qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured));
  InstallerCommandLine line;
  // "--other" is unrecognised and leaves no log line, so two entries are expected, both for
  // "elevated".
  line.Parse({"--elevated=1", "--other"});
  std::vector<std::string> texts;
  for (const auto& entry : captured->Entries()) texts.push_back(entry.text);
  qhav::log::Shutdown();
  EXPECT_EQ(texts, (Args{"Found known command line argument: elevated",
                         "Failed to parse command line argument \"elevated\" with value \"1\""}));
}

TEST(ProcessArguments, NormalisesEachArgument) {
  // An empty argument stays as an empty entry and is not dropped. Blanks go on both sides of "=",
  // and quotes around the value with them.
  EXPECT_EQ(NormaliseProcessArguments({"/p", "--locale = \"enUS\" ", "\t--x\n", "", "a=\"\""}),
            (Args{"--locale=enUS", "--x", "", "a="}));
  // No program path at all is accepted as well.
  EXPECT_TRUE(NormaliseProcessArguments({}).empty());
}

// The cut needs exactly one argument after the program path, starting with "--elevated --".
TEST(ProcessArguments, CutsTheSingleElevatedArgumentIntoOptions) {
  EXPECT_EQ(NormaliseProcessArguments({"/p", "--elevated --locale=enUS --session=abc"}),
            (Args{"--elevated", "--locale=enUS", "--session=abc"}));
  // A value holding two dashes is cut there; pieces of two characters or less go.
  EXPECT_EQ(NormaliseProcessArguments({"/p", "--elevated --metadata=a--b -- --mode=x"}),
            (Args{"--elevated", "--metadata=a", "--b", "--mode=x"}));
  // With a second argument the form does not apply.
  EXPECT_EQ(NormaliseProcessArguments({"/p", "--elevated --locale=enUS", "--x"}),
            (Args{"--elevated --locale=enUS", "--x"}));
}

TEST(ProcessArguments, ElevatedFormParsesAsThreeOptions) {
  InstallerCommandLine line;
  // Joins both steps: the blank before each following "--" has to be stripped, or "--elevated "
  // would not match the option pattern.
  line.Parse(NormaliseProcessArguments({"/p", "--elevated --locale=enUS --session=abc"}));
  EXPECT_TRUE(line.Options().elevated);
  EXPECT_EQ(line.Options().locale, "enUS");
  EXPECT_EQ(line.Options().session, "abc");
  EXPECT_TRUE(line.Unrecognised().empty());
}

TEST(CommandLine, KeepOnlyWritesOutTheNamedOptionsAlone) {
  InstallerCommandLine line;
  line.Parse({"--locale=enUS", "--crashdelay=3", "--foo", "plain", "--session=s"});
  // "cmdver" is named but was never given, so it does not appear. "--foo" and "plain" go because
  // unrecognised arguments are dropped by default.
  line.KeepOnly({"locale", "session", "cmdver"});
  EXPECT_EQ(Emit(line), (Args{"--locale=enUS", "--session=s"}));
  EXPECT_TRUE(line.Unrecognised().empty());
}

TEST(CommandLine, RedactedArgumentsHideSessionAndMetadata) {
  // A name counts when "=" follows it directly, in either case of letters. The "=" that ends
  // "e30=" belongs to the value and is hidden with it.
  const std::pair<std::string, std::string> cases[] = {
      {"--session=123", "--session=<redacted>"},
      {"--METADATA=abc", "--METADATA=<redacted>"},
      {"--sessionx=1", "--sessionx=1"},
      {"--session", "--session"},
      {"Client.ExternalMetadata=e30=", "Client.ExternalMetadata=<redacted>"},
      {"--locale=enUS", "--locale=enUS"},
  };
  for (const auto& [argument, shown] : cases) EXPECT_EQ(RedactArgument(argument), shown);
}

// A relative install folder is the one below the folder the program was
// started in; a leading "~" is the home folder, which the shell does not put
// in after "=".
TEST(CommandLine, RelativeInstallPathsAreTakenFromTheCurrentFolder) {
  struct Case {
    const char* given;
    const char* home;
    const char* taken;
  };
  // All rows start from the current folder "/home/u". "." and ".." are resolved in absolute paths
  // too, and a trailing slash is dropped. "~" stands for the home folder when it is the whole
  // first part, so "~other" and "a/~/b" are plain names. An empty path stays empty and does not
  // become the current folder.
  const Case cases[] = {
      {"games/Quillhaven", "/home/me", "/home/u/games/Quillhaven"},
      {"./Quillhaven/", "/home/me", "/home/u/Quillhaven"},
      {"../other/Quillhaven", "/home/me", "/home/other/Quillhaven"},
      {"/opt/Quillhaven", "/home/me", "/opt/Quillhaven"},
      {"/opt/./x/../Quillhaven", "/home/me", "/opt/Quillhaven"},
      {"", "/home/me", ""},
      {"~/Games", "/home/me", "/home/me/Games"},
      {"~", "/home/me", "/home/me"},
      {"~/", "/home/me/", "/home/me"},
      {"~/../x", "/home/me", "/home/x"},
      {"~/Games", "", ""},  // no home to take it from: no install folder at all
      {"~other/Games", "/home/me", "/home/u/~other/Games"},
      {"a/~/b", "/home/me", "/home/u/a/~/b"},
  };
  // The given path is printed on failure, to tell which row it was.
  for (const Case& c : cases) EXPECT_EQ(AbsoluteInstallPath(c.given, "/home/u", c.home), c.taken) << c.given;
}

}  // namespace
}  // namespace Bootstrapper
