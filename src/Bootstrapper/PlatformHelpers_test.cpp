/*
 * Checks the platform helpers together with FileVersion and Base64, mostly through tables of
 * inputs and expected results. Tests that touch the disk use the TempFolder fixture, which gives
 * each its own folder under /tmp and removes it afterwards. The preference test also points
 * XDG_CONFIG_HOME at that folder, so that its reads and writes stay away from the user's own
 * settings.
 */
#include "src/Bootstrapper/PlatformHelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/bundle/PropertyList.h"
#include "src/Bootstrapper/Base64.h"
#include "src/Bootstrapper/FileVersion.h"

namespace Bootstrapper {
namespace {

class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/qh_helpers.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the fixture.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A bundle whose Info.plist holds the given version keys (empty: absent).
  std::string Bundle(const std::string& name, const std::string& fileVersion, const std::string& bundleVersion) {
    const std::string bundle = root_ + "/" + name + ".app";
    ::mkdir(bundle.c_str(), 0700);
    ::mkdir((bundle + "/Contents").c_str(), 0700);
    platform::bundle::PropertyList info;
    if (!fileVersion.empty()) info.SetString("CorvantaFileVersion", fileVersion);
    if (!bundleVersion.empty()) info.SetString("CFBundleVersion", bundleVersion);
    info.WriteFileAtomically(bundle + "/Contents/Info.plist");
    return bundle;
  }

  std::string root_;
};

TEST_F(TempFolder, BundleVersionPrefersFourPartFileVersion) {
  struct Case {
    const char* fileVersion;
    const char* bundleVersion;
    bool ok;
    const char* version;
  };
  const Case cases[] = {
      {"1.15.0.2916", "9", true, "1.15.0.2916"},
      {"1.2.3", "7", true, "7.2.3.0"},
      {"", "7", true, "7.0.0.0"},
      {"", "1.2", true, "1.2.0.0"},
      {"x", "", false, ""},
      {"", "", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string bundle = Bundle("B" + std::to_string(n++), c.fileVersion, c.bundleVersion);
    FileVersion version;
    EXPECT_EQ(FileVersion::Read(bundle, &version), c.ok) << c.fileVersion << "/" << c.bundleVersion;
    if (c.ok)
      EXPECT_EQ(version.ToString(), c.version);
    else
      EXPECT_EQ(version, FileVersion::Unset());
  }
  // A bundle that cannot be read must leave the caller's version alone, and a null target is
  // refused.
  FileVersion untouched(1, 2, 3, 4);
  EXPECT_FALSE(FileVersion::Read(root_ + "/missing.app", &untouched));
  EXPECT_EQ(untouched, FileVersion(1, 2, 3, 4));
  EXPECT_FALSE(FileVersion::Read("", &untouched));
  EXPECT_FALSE(FileVersion::Read(root_, nullptr));
}

TEST(FileVersion, ParseCompareAndPrint) {
  EXPECT_EQ(FileVersion::Parse("1.2.3.4"), FileVersion(1, 2, 3, 4));
  // A fifth part is ignored, while a missing, negative or non-numeric part makes the whole version
  // unset.
  EXPECT_EQ(FileVersion::Parse("1.2.3.4.5"), FileVersion(1, 2, 3, 4));
  for (const char* bad : {"1.2.3", "1.-2.3.4", "", "a.b.c.d"})
    EXPECT_EQ(FileVersion::Parse(bad), FileVersion::Unset()) << bad;
  EXPECT_EQ(FileVersion::Parse(static_cast<const char*>(nullptr)), FileVersion::Unset());
  EXPECT_EQ(FileVersion::Parse("99999999999.0.0.0")[0], INT32_MAX);

  const FileVersion v(1, 2, 3, 4);
  // Parts compare as numbers: 4 is below 10, though as text "4" sorts after "10".
  EXPECT_LT(v, FileVersion(1, 2, 3, 10));
  EXPECT_GT(v, FileVersion(1, 2, 2, 99));
  // Unset holds -1 in all four parts, which puts it below 0.0.0.0.
  EXPECT_LT(FileVersion::Unset(), FileVersion(0, 0, 0, 0));
  EXPECT_TRUE(v <= v && v >= v && !(v < v) && !(v > v));
  EXPECT_EQ(v.Compare(FileVersion(1, 2, 3, 5)), -1);
  EXPECT_EQ(FileVersion::Unset().ToString(), "-1.-1.-1.-1");
  EXPECT_FALSE(FileVersion::Unset().IsValid());
  FileVersion all;
  all.SetAll(0);
  EXPECT_TRUE(all.IsValid());
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  struct Case {
    const char* data;
    const char* text;
  };
  // Inputs of 3, 2 and 1 bytes need no, one and two padding characters.
  for (const Case& c : {Case{"abc", "YWJj"}, Case{"ab", "YWI="}, Case{"a", "YQ=="}, Case{"", ""},
                        Case{"hello world", "aGVsbG8gd29ybGQ="}}) {
    const std::string data = c.data;
    char text[64];
    // count goes in as the room in the buffer and comes back as the length written.
    size_t count = sizeof text;
    ASSERT_TRUE(Base64Encode(text, &count, reinterpret_cast<const unsigned char*>(data.data()), data.size()));
    EXPECT_EQ(std::string(text, count), c.text);
    unsigned char back[64];
    count = sizeof back;
    ASSERT_TRUE(Base64Decode(back, &count, c.text, std::strlen(c.text)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), count), data);
  }
  // Three bytes encode to four characters, one more than fits.
  char small[3];
  size_t count = sizeof small;
  EXPECT_FALSE(Base64Encode(small, &count, reinterpret_cast<const unsigned char*>("abc"), 3));
  unsigned char out[8];
  // In order: text after padding, missing padding, a character outside the alphabet, a second
  // group after padding, and padding at the start.
  for (const char* bad : {"YQ=x", "YQ", "Y!==", "YQ==YWJj", "=QQQ"}) {
    count = sizeof out;
    EXPECT_FALSE(Base64Decode(out, &count, bad, std::strlen(bad))) << bad;
  }
  // "YWJj" decodes to three bytes, and only two are allowed.
  count = 2;
  EXPECT_FALSE(Base64Decode(out, &count, "YWJj", 4));
}

TEST_F(TempFolder, PreferencesAndErrorReporterUuid) {
  EXPECT_EQ(MakePreferenceKey("Launcher", "Locale"), "Launcher/Locale");
  EXPECT_EQ(MakePreferenceKey("Launcher\\", "Locale"), "Launcher/Locale");
  EXPECT_EQ(MakePreferenceKey("A\\B/", "c"), "A/B/c");
  EXPECT_EQ(MakePreferenceKey("", "Locale"), "Locale");

  ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  std::string locale = "unchanged";
  ReadPreference("Launcher", "Locale", locale);
  EXPECT_EQ(locale, "unchanged");
  SavePreference("Launcher", "Locale", "frFR");
  // The trailing backslash names the same section as the "Launcher" written above.
  ReadPreference("Launcher\\", "Locale", locale);
  EXPECT_EQ(locale, "frFR");

  // Without the reporter's own file nothing is stored: each answer is new.
  const std::string first = GetErrorReporterUserUUID();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(GetErrorReporterUserUUID(), first);
  platform::bundle::PropertyList reporter;
  reporter.SetString("Other", "kept");
  reporter.WriteFileAtomically(root_ + "/com.corvanta.corvantaerror.plist");
  // With a readable file the first call stores the UUID it makes and the second reads it back; the
  // reporter's other keys have to survive the rewrite.
  const std::string stored = GetErrorReporterUserUUID();
  EXPECT_EQ(GetErrorReporterUserUUID(), stored);
  auto back = platform::bundle::PropertyList::ReadFile(root_ + "/com.corvanta.corvantaerror.plist");
  EXPECT_EQ(back->GetString("Other"), "kept");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Identifiers, SessionHashIsADecimalNumber) {
  char buffer[32];
  GenerateSessionHash(buffer, sizeof buffer);
  const std::string hash = buffer;
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(hash.find_first_not_of("0123456789"), std::string::npos);
  // Each call makes a new UUID, so equal results would take a 64-bit hash collision.
  EXPECT_NE(HashNewUuid(), HashNewUuid());
  EXPECT_EQ(GetCurrentUserIdText(), std::to_string(::getuid()));
  EXPECT_EQ(IsAdministrator(), ::geteuid() == 0);
}

}  // namespace
}  // namespace Bootstrapper
