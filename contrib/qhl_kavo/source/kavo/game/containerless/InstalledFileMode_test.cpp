/*
 * Runs SetInstalledFileMode on real files in a temporary folder and reads the resulting permission
 * bits back, for both kinds of program, for near misses of their markers, and for a link and a
 * missing path.
 */
#include "kavo/game/containerless/InstalledFileMode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// lstat reports on a link itself, and a path that cannot be examined gives 0, which matches none
// of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(InstalledFileModeTest, ProgramsAreExecutableAndNothingIsWritableByOthers) {
  // The ELF strings are split after \x7f because the E that follows is a hex digit and would be
  // taken into the escape.
  const struct {
    const char* name;
    std::string head;
    mode_t mode;
  } cases[] = {
      {"ELF image",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       0755},
      {"script", "#!/bin/sh\nexit 0\n", 0755},
      {"text", "hello\n", 0644},
      {"empty", "", 0644},
      {"one byte of a marker", "#", 0644},
      {"ELF marker cut short",
       "\x7f"
       "EL",
       0644},
  };
  test::TempDir dir;
  const mode_t old = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    std::ofstream(path, std::ios::binary) << c.head;
    ::chmod(path.c_str(), 0666);
    ASSERT_TRUE(SetInstalledFileMode(path));
    EXPECT_EQ(ModeOf(path), c.mode);
  }
  ::umask(old);
}

TEST(InstalledFileModeTest, ALinkIsNotFollowed) {
  test::TempDir dir;
  const std::string target = dir / "target";
  // The target starts like a script, so a followed link would turn its 0600 into 0755.
  std::ofstream(target) << "#!/bin/sh\n";
  ::chmod(target.c_str(), 0600);
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SetInstalledFileMode(link));
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_FALSE(SetInstalledFileMode(dir / "missing"));
}

}  // namespace
}  // namespace kavo
