/*
 * Compares GetFreeDiskSpace with what statvfs reports for the folder where the walk up should end.
 */
#include "src/Bootstrapper/FreeDiskSpace.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace Bootstrapper {
namespace {

// Counts the blocks open to ordinary users, in units of f_frsize. A failed call gives UINT64_MAX,
// far from any real answer.
uint64_t FreeOf(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

TEST(FreeDiskSpaceTest, AMissingFolderIsMeasuredAtItsNearestExistingParent) {
  // Where no folder can be made here, the tmpfs part at the end is skipped.
  char pattern[] = "/dev/shm/qh_free.XXXXXX";
  const bool shm = ::mkdtemp(pattern) != nullptr;
  const std::string tmpfs = shm ? pattern : "";
  struct Case {
    std::string path;
    std::string measuredAt;
  } cases[] = {
      {"/proc/no/such/folder", "/proc"},  // a volume without space: exactly 0
      {"/proc/self/../no\\such", "/proc"}, {"", "/"}, {"no/such/relative/folder", "/"}, {"/", "/"},
  };
  // In the second case the backslash separates names too, so "no" and "such" both go and
  // "/proc/self/.." remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const uint64_t expected = FreeOf(c.measuredAt);
    const uint64_t got = GetFreeDiskSpace(c.path);
    // Other programs write to the same volumes meanwhile; the folder measured is what counts.
    EXPECT_LE(got > expected ? got - expected : expected - got, 256ull << 20);
  }
  // Checked exactly, since the margin above would let a small wrong number pass.
  EXPECT_EQ(GetFreeDiskSpace("/proc/no/such/folder"), 0u);
  if (shm) {
    const uint64_t got = GetFreeDiskSpace(tmpfs + "/Games/Quillhaven");
    const uint64_t expected = FreeOf(tmpfs);
    EXPECT_LE(got > expected ? got - expected : expected - got, 16ull << 20);
    ::rmdir(tmpfs.c_str());
  }
}

}  // namespace
}  // namespace Bootstrapper
