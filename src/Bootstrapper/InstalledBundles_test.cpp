#include "src/Bootstrapper/InstalledBundles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file/testsupport/ScratchFolder.h"

namespace Bootstrapper {
namespace {

using Corvanta::File::testing::ScratchFolder;

// An Agent folder with "Agent.app" and versioned copies, each holding its own
// "Agent.app" unless the name ends in "!".
std::string MakeAgentFolder(const ScratchFolder& root, const std::vector<std::string>& copies) {
  ::mkdir((root / "Agent.app").c_str(), 0700);
  for (std::string name : copies) {
    const bool empty = !name.empty() && name.back() == '!';
    if (empty) name.pop_back();
    ::mkdir((root / name).c_str(), 0700);
    if (!empty) ::mkdir((root / (name + "/Agent.app")).c_str(), 0700);
  }
  return root / "Agent.app";
}

TEST(FindInstalledBundles, HighestBuildOfTheAskedKinds) {
  struct Case {
    std::vector<std::string> copies;
    int32_t mask;
    int32_t build;
  };
  const Case cases[] = {
      {{"Agent.120", "Agent.beta.130"}, 1, 120},
      {{"Agent.120", "Agent.beta.130"}, 2, 130},
      {{"Agent.120", "Agent.beta.130"}, -1, 130},
      {{"Agent.120", "Agent.beta.130"}, 0, 120},
      // No copy of the asked kind: every kind is accepted on the second pass.
      {{"Agent.120", "Agent.125"}, 4, 125},
      {{"Agent.x.17"}, 1, 17},
      {{"Agent.rc"}, -1, -1},
      {{"Agent.x."}, 1, 0},
      {{"AGENT.PTR.44", "Agent.40"}, 4, 44},
      // A copy without its bundle inside does not count.
      {{"Agent.900!", "Agent.12"}, 1, 12},
      {{"Other.5"}, -1, -1},
      // A digit run is read whole: leading zeros count for nothing and a
      // number beyond 32 bits saturates.
      {{"Agent.99999999999"}, 1, INT32_MAX},
      {{"Agent.00000012345"}, 1, 12345},
      {{"Agent.000000000000000000000042"}, 1, 42},
      {{"Agent.2147483648"}, 1, INT32_MAX},
      {{"Agent.2147483647"}, 1, INT32_MAX},
      {{"Agent.99999999999999999999999", "Agent.7"}, 1, INT32_MAX},
  };
  for (const Case& c : cases) {
    ScratchFolder root;
    const std::string bundle = MakeAgentFolder(root, c.copies);
    FindInstalledBundles finder(c.mask);
    finder.Search(bundle);
    EXPECT_EQ(finder.GetBestBuild(), c.build) << c.copies.front() << " mask " << c.mask;
  }
}

TEST(FindInstalledBundles, NoVersionedFolderFindsNothing) {
  ScratchFolder root;
  FindInstalledBundles finder(1);
  finder.Search(MakeAgentFolder(root, {}));
  EXPECT_EQ(finder.GetBestBuild(), -1);
  EXPECT_EQ(finder.GetBestPath(), "");
}

TEST(FindInstalledBundles, PatternCharactersInTheNameAreLiteral) {
  ScratchFolder root;
  ::mkdir((root / "A+b.app").c_str(), 0700);
  for (const char* name : {"A+b.7", "AAb.9"}) {
    ::mkdir((root / name).c_str(), 0700);
    ::mkdir((root / (std::string(name) + "/A+b.app")).c_str(), 0700);
  }
  FindInstalledBundles finder(-1);
  finder.Search(root / "A+b.app");
  EXPECT_EQ(finder.GetBestBuild(), 7);
  EXPECT_EQ(finder.GetBestPath(), root / "A+b.7");
}

}  // namespace
}  // namespace Bootstrapper
