/*
 * Checks resource lookup, property-list files and UTF-8 validation, the first two against real
 * files in a throwaway folder. The fixture builds a bundle skeleton and makes it the main bundle,
 * so lookups need no installed program; the property-list test borrows the fixture for its folder
 * alone.
 */
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/bundle/PropertyList.h"

namespace platform::bundle {
namespace {

class TempBundle : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
    // rather than a literal.
    char pattern[] = "/tmp/bundle_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    bundle_ = root_ + "/Setup.app";
    ::mkdir(bundle_.c_str(), 0700);
    ::mkdir((bundle_ + "/Contents").c_str(), 0700);
    ::mkdir(ResourcesPath(bundle_).c_str(), 0700);
    // ResourcePath takes no bundle argument and goes by this process-wide path, so it has to be
    // set before a test body runs.
    SetMainBundlePath(bundle_);
  }
  void TearDown() override {
    SetMainBundlePath("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

  std::string root_;
  std::string bundle_;
};

TEST_F(TempBundle, FindsResourcesByNameAndTypeOnly) {
  Write(ResourcesPath(bundle_) + "/Settings.json", "{}");
  Write(ResourcesPath(bundle_) + "/embeddeddata", "x");
  Write(root_ + "/outside.json", "{}");
  EXPECT_EQ(ResourcePath("Settings", "json"), ResourcesPath(bundle_) + "/Settings.json");
  EXPECT_EQ(ResourcePath("embeddeddata", ""), ResourcesPath(bundle_) + "/embeddeddata");
  EXPECT_FALSE(ResourcePath("Settings", "bin"));
  EXPECT_FALSE(ResourcePath("../../outside", "json"));
  EXPECT_FALSE(ResourcePath("..", ""));
}

TEST_F(TempBundle, PropertyListWritesAtomicallyAndReadsBack) {
  const std::string path = root_ + "/domain.plist";
  EXPECT_FALSE(PropertyList::ReadFile(path));
  PropertyList list;
  list.SetString("UserUUID", "ABC");
  list.SetString("Other", "keep");
  ASSERT_TRUE(list.WriteFileAtomically(path));
  auto back = PropertyList::ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetString("UserUUID"), "ABC");
  EXPECT_EQ(back->GetString("Other"), "keep");
  EXPECT_FALSE(back->GetString("Missing"));

  Write(path, "not a property list");
  EXPECT_FALSE(PropertyList::ReadFile(path));
  // This one parses, but its root is an array, so it is ReadFile's dictionary check that turns it
  // away.
  Write(path, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_FALSE(PropertyList::ReadFile(path));
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The rejected texts are, in order: a lead byte with nothing after it, an overlong form of '/',
  // the surrogate U+D800, a byte UTF-8 does not use, and a lead byte followed by 0x28, which is no
  // continuation byte.
  for (const Case& c :
       {Case{"plain", true}, Case{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true}, Case{"\xc3", false},
        Case{"\xc0\xaf", false}, Case{"\xed\xa0\x80", false}, Case{"\xff", false}, Case{"\xe2\x28\xa1", false}}) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace platform::bundle
