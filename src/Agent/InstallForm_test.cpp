/*
 * Checks reading of the install form and writing of the answer and the register request, mostly by
 * tables that compare whole results. Forms are given as JSON text and parsed by Read. Output
 * strings start with "left over", so text that was not cleared would show in the comparison.
 */
#include "src/Agent/InstallForm.h"

#include <gtest/gtest.h>

#include "src/json/Reader.h"

namespace Agent {
namespace {

// Throws on text that is not a JSON object, which fails the calling test.
json::Object Read(const std::string& text) {
  json::Object object;
  json::Reader::Read(text, object);
  return object;
}

TEST(InstallFormTest, ReadsEverySection) {
  InstallForm form;
  // Two values here are read in a special way: 1.5e9 becomes the integer 1500000000, and the 7 in
  // the language list is skipped while the strings around it stay.
  ASSERT_TRUE(ParseInstallForm(Read(R"({
        "eula": {"url": "https://x/eula", "eula": true, "error": 3},
        "tome_path": {"error": 4, "tome_path": "/m", "tome_dir": "/d", "tome_torrent": "t"},
        "game_dir": {"required_space": 1.5e9, "default": "/g", "dirname": "G", "game_dir": "/h",
                     "replace_install": true, "warning": 5, "error": 6},
        "language": {"list": ["enUS", 7, "deDE"], "default": ["enUS"], "language": ["deDE"], "error": 8},
        "authentication_key": {"url": ["u1", "u2"], "authentication_key": "K", "error": 9},
        "finalized": true})"),
                               form));
  EXPECT_EQ(form.eula.url, "https://x/eula");
  EXPECT_TRUE(form.eula.eula);
  EXPECT_EQ(form.eula.error, 3);
  EXPECT_EQ(form.tome_path.error, 4);
  EXPECT_EQ(form.tome_path.tome_path, "/m");
  EXPECT_EQ(form.tome_path.tome_dir, "/d");
  EXPECT_EQ(form.tome_path.tome_torrent, "t");
  EXPECT_EQ(form.game_dir.required_space, 1500000000);
  EXPECT_EQ(form.game_dir.default_, "/g");
  EXPECT_EQ(form.game_dir.dirname, "G");
  EXPECT_EQ(form.game_dir.game_dir, "/h");
  EXPECT_TRUE(form.game_dir.replace_install);
  EXPECT_EQ(form.game_dir.warning, 5);
  EXPECT_EQ(form.game_dir.error, 6);
  EXPECT_EQ(form.language.list, (std::vector<std::string>{"enUS", "deDE"}));
  EXPECT_EQ(form.language.default_, (std::vector<std::string>{"enUS"}));
  EXPECT_EQ(form.language.language, (std::vector<std::string>{"deDE"}));
  EXPECT_EQ(form.language.error, 8);
  EXPECT_EQ(form.authentication_key.url, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(form.authentication_key.authentication_key, "K");
  EXPECT_EQ(form.authentication_key.error, 9);
  EXPECT_TRUE(form.finalized);
}

// Each case starts from a form that holds values from an earlier reading, so
// what is reset, kept and read shows.
TEST(InstallFormTest, SectionsTable) {
  struct Case {
    const char* name;
    const char* text;
    bool result;
    bool eulaKept;      // the earlier eula section is still there
    bool languageKept;  // the earlier language section is still there
    int64_t requiredSpace;
    bool finalized;
  };
  // For requiredSpace, 77 means the section was never reached or touched, 0 that it was emptied,
  // and other values that it was read. With tome_path as an Array, eula has already been emptied,
  // but game_dir still holds 77 and language its old list.
  const Case cases[] = {
      {"empty form", "{}", true, false, false, 0, false},
      {"eula as a String", R"({"eula": "yes", "game_dir": {"required_space": 9}})", false, true, true, 77, true},
      {"game_dir without required_space", R"({"game_dir": {"default": "/g"}})", false, false, true, 0, true},
      {"required_space as a String", R"({"game_dir": {"required_space": "1"}})", false, false, true, 0, true},
      {"required_space only", R"({"game_dir": {"required_space": 1.5e9}})", true, false, false, 1500000000, false},
      {"language list empty", R"({"game_dir": {"required_space": 1}, "language": {"list": []}})", true, false, false, 1,
       false},
      {"language list of numbers", R"({"game_dir": {"required_space": 1}, "language": {"list": [1, 2]}})", false, false,
       false, 1, true},
      {"language without list", R"({"game_dir": {"required_space": 1}, "language": {}})", false, false, false, 1, true},
      {"section as an Array", R"({"tome_path": []})", false, false, true, 77, true},
      {"finalized not a Boolean", R"({"finalized": 1})", true, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh form for each case, filled with marks that none of the texts contains.
    InstallForm form;
    form.eula.url = "old";
    form.game_dir.required_space = 77;
    form.language.list = {"old"};
    form.finalized = true;
    // The marks are checked after a refusal too, since a failed reading may already have changed
    // the earlier sections.
    EXPECT_EQ(ParseInstallForm(Read(c.text), form), c.result);
    EXPECT_EQ(form.eula.url == "old", c.eulaKept);
    EXPECT_EQ(form.language.list == std::vector<std::string>{"old"}, c.languageKept);
    EXPECT_EQ(form.game_dir.required_space, c.requiredSpace);
    EXPECT_EQ(form.finalized, c.finalized);
  }
}

TEST(InstallFormTest, GetInstallFormReadsTheMember) {
  InstallForm form;
  // The form has no game_dir, so its required_space is not missed: only a section that is present
  // must be complete.
  EXPECT_TRUE(json::GetInstallForm(Read(R"({"form": {"eula": {"eula": true}}})"), "form", form));
  EXPECT_TRUE(form.eula.eula);
  EXPECT_FALSE(json::GetInstallForm(Read(R"({"form": 1})"), "form", form));
  EXPECT_FALSE(json::GetInstallForm(Read(R"({})"), "form", form));
}

// Returns the whole text, so the tables check spacing, order and escapes as well as values.
std::string Answer(const LocalRequestInfo& info) {
  std::string out = "left over";
  WriteInstallFormAnswer(out, info);
  return out;
}

TEST(InstallFormTest, AnswerTable) {
  struct Case {
    const char* name;
    void (*fill)(LocalRequestInfo&);
    const char* expected;
  };
  // A new request has the torrent type, so even an untouched one writes an empty "tome_torrent".
  // Cases about other members use type 2, which writes no medium and keeps it out of their
  // expected text.
  const Case cases[] = {
      {"nothing set, torrent", [](LocalRequestInfo&) {}, "{\n\t\"tome_torrent\" : \"\"\n}"},
      {"media kind 2", [](LocalRequestInfo& i) { i.installType = static_cast<InstallType>(2); }, "{}"},
      {"disk",
       [](LocalRequestInfo& i) {
         i.installType = INSTALL_DISK;
         i.tome = "/media";
       },
       "{\n\t\"tome_path\" : \"/media\"\n}"},
      {"every member in order",
       [](LocalRequestInfo& i) {
         // The fields are set in the reverse of the expected order, which shows that the order
         // comes from the writer and not from the caller.
         i.installType = static_cast<InstallType>(2);
         i.finalized = true;
         i.authentication_key = "K";
         i.shortcut = "S";
         i.selected_locale = "frFR";
         i.selected_locale_audio = "esES";
         i.primary_language = "enUS";
         i.languages = {"deDE", "enUS", "deDE"};
         i.eula = true;
         i.game_dir = "/g";
       },
       "{\n\t\"game_dir\" : \"/g\",\n\t\"eula\" : true,\n\t\"language\" : [\n\t\t\"enUS\",\n\t\t\"deDE\",\n"
       "\t\t\"deDE\"\n\t],\n\t\"selected_locale_audio\" : \"esES\",\n\t\"selected_locale\" : \"frFR\",\n"
       "\t\"shortcut\" : \"S\",\n\t\"authentication_key\" : \"K\",\n\t\"finalized\" : true\n}"},
      {"languages without a primary one",
       [](LocalRequestInfo& i) {
         i.installType = static_cast<InstallType>(2);
         // With no primary language this list has nothing to follow, so no "language" member
         // appears.
         i.languages = {"deDE"};
       },
       "{}"},
      {"quotes and backslashes in texts",
       [](LocalRequestInfo& i) {
         i.installType = static_cast<InstallType>(2);
         // The value is C:\a "b"; the backslash and both quotes must each come out with a
         // backslash before them.
         i.game_dir = "C:\\a \"b\"";
       },
       "{\n\t\"game_dir\" : \"C:\\\\a \\\"b\\\"\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRequestInfo info;
    c.fill(info);
    const std::string text = Answer(info);
    EXPECT_EQ(text, c.expected);
    // Whatever it holds, the answer is a JSON object again.
    json::Object back;
    // Read back as well, so that a mistake in the expected text cannot pass for valid JSON.
    EXPECT_NO_THROW(json::Reader::Read(text, back));
  }
}

// In the first case the JSON text is valid but ignored because a URL is given. Instructions are
// parsed and written anew, not copied: members keep their order, but the number 1 comes out as
// 1.000000.
TEST(InstallFormTest, RegisterInstructionsTable) {
  struct Case {
    const char* name;
    const char* url;
    const char* json;
    bool includeUid;
    bool result;
    const char* expected;
  };
  const Case cases[] = {
      {"URL wins over JSON", "https://x/i", R"({"a": 1})", false, true,
       "{\n\t\"instructions_url\" : \"https://x/i\"\n}"},
      {"URL with uid", "https://x/i", "", true, true,
       "{\n\t\"instructions_url\" : \"https://x/i\",\n\t\"uid\" : \"g1\"\n}"},
      {"JSON text kept in order", "", R"({"b": "x", "a": true})", false, true,
       "{\n\t\"b\" : \"x\",\n\t\"a\" : true\n}"},
      {"uid replaced in place", "", R"({"uid": "old", "a": 1})", true, true,
       "{\n\t\"uid\" : \"g1\",\n\t\"a\" : 1.000000\n}"},
      {"uid added at the end", "", R"({"a": 1})", true, true, "{\n\t\"a\" : 1.000000,\n\t\"uid\" : \"g1\"\n}"},
      {"broken JSON text", "", R"({"a": )", true, false, ""},
      {"not an object", "", "[1]", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    // The uid is passed in every case, so its absence from the text shows that includeUid decides.
    EXPECT_EQ(WriteRegisterInstructions(out, c.url, c.json, c.includeUid, "g1"), c.result);
    // Compared after a failure too: broken text must leave `out` empty, even when a uid was asked
    // for.
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace Agent
