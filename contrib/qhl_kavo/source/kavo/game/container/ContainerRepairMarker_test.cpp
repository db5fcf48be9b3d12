/*
 * Takes the repair marker through writing, reading and removal in a temporary folder, then through
 * odd contents, missing base paths and a removal that fails. The tests create the data folder
 * themselves before they write a marker.
 */
#include "kavo/container/ContainerRepairMarker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

TEST(ContainerRepairMarkerTest, WrittenFoundAndRemoved) {
  test::TempDir base;
  base.MakeDir("data");
  const char* path = base.path().c_str();
  int value = -1;
  EXPECT_FALSE(HasRepairMarker(path, &value));
  // This code is written as 0, so presence has to come from the return value and not from the
  // number.
  ASSERT_TRUE(WriteRepairMarker(path, REPAIR_CONTAINER_DAMAGED));
  EXPECT_EQ(base.ReadFile("data/VAULTRepair.mrk"), "0");
  ASSERT_TRUE(WriteRepairMarker(path, REPAIR_ARCHIVE_INDEX_DAMAGED));
  ASSERT_TRUE(HasRepairMarker(path, &value));
  EXPECT_EQ(value, 2) << "the last writer wins";
  EXPECT_TRUE(RemoveRepairMarker(path));
  EXPECT_FALSE(HasRepairMarker(path, &value));
  test::LogCapture log;
  EXPECT_TRUE(RemoveRepairMarker(path)) << "already gone";
  EXPECT_EQ(log.Count(), 0u);
}

TEST(ContainerRepairMarkerTest, OnlyTheFirstDigitIsRead) {
  const std::pair<const char*, int> cases[] = {{"12", 1}, {"", 0}, {"x", 0}, {"7\n", 7}};
  test::TempDir base;
  base.MakeDir("data");
  for (const auto& [text, expected] : cases) {
    base.WriteFile("data/VAULTRepair.mrk", text);
    // Starting from -1 shows that the call stored a result even where 0 is expected.
    int value = -1;
    ASSERT_TRUE(HasRepairMarker(base.path().c_str(), &value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
}

TEST(ContainerRepairMarkerTest, AnEmptyBasePathTouchesNothing) {
  int value = -1;
  for (const char* base : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_FALSE(WriteRepairMarker(base, 1));
    EXPECT_FALSE(HasRepairMarker(base, &value));
    EXPECT_FALSE(RemoveRepairMarker(base));
  }
  EXPECT_EQ(value, -1);
  // An empty base must not turn into a path relative to the working directory.
  EXPECT_FALSE(std::filesystem::exists("data/VAULTRepair.mrk"));
}

TEST(ContainerRepairMarkerTest, ARemovalThatFailsIsReported) {
  test::TempDir base;
  base.MakeDir("data");
  base.MakeDir("data/VAULTRepair.mrk");  // a folder cannot be unlinked
  // Captures just the removal, whose error must name the base path.
  test::LogCapture log;
  EXPECT_FALSE(RemoveRepairMarker(base.path().c_str()));
  EXPECT_TRUE(
      log.Has(crv::log::LEVEL_ERROR, "ClientHandler", "Failed to remove repair marker in '" + base.path() + "'"));
}

}  // namespace
}  // namespace kavo
