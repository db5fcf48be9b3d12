/*
 * Runs the version reader against a release record written to a temporary directory, against a
 * missing record, and against the machine itself. The fixture makes a fresh directory for each
 * test but no file; a test that wants a record calls Write() first.
 */
#include "base/time/SystemVersion.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace Corvanta::System {
namespace {

class ReleaseRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qh-sysver-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/os-release";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only empty directories. Where no record was
    // written, unlink just fails.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string dir_, path_;
};

TEST_F(ReleaseRecord, ReadsNumbersAndNameAndCutsLongTexts) {
  Write("PRETTY_NAME=\"Example 12\"\nNAME=\"Example GNU/Linux\"\nVERSION_ID=\"12.4\"\n");
  SystemVersion v;
  // 100 characters do not fit the 32-byte field: 31 must remain, plus the terminator.
  std::string longRelease(100, 'k');
  GetSystemVersionFrom(path_.c_str(), longRelease.c_str(), &v);
  EXPECT_EQ(v.major, 12);
  EXPECT_EQ(v.minor, 4);
  EXPECT_EQ(v.maintenance, 0);
  EXPECT_EQ(v.reserved1, 0);
  EXPECT_EQ(v.reserved2, 0);
  EXPECT_STREQ(v.productName, "Example GNU/Linux");
  EXPECT_EQ(std::string(v.buildVersion), std::string(31, 'k'));
  EXPECT_EQ(v.flags, kSystemVersionFromReleaseRecord);
}

TEST_F(ReleaseRecord, MissingRecordFallsBackToTheKernelRelease) {
  SystemVersion v;
  // Nothing was written at this path, so opening it fails. Parsing the kernel text stops at the
  // '-' after 76.
  GetSystemVersionFrom(path_.c_str(), "6.1.76-1-amd64", &v);
  EXPECT_EQ(v.major, 6);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.maintenance, 76);
  EXPECT_STREQ(v.productName, "");
  EXPECT_STREQ(v.buildVersion, "6.1.76-1-amd64");
  EXPECT_EQ(v.flags, 0);
}

TEST(SystemVersion, ReadsThisMachineAndToleratesNull) {
  GetSystemVersion(nullptr);
  SystemVersion v;
  GetSystemVersion(&v);
  EXPECT_GT(v.major, 0);
  EXPECT_NE(v.buildVersion[0], '\0');
}

}  // namespace
}  // namespace Corvanta::System
