/*
 * Runs the install folder check over a table of folders against one fixed list of the setup
 * program's own folders and compares exact result codes. Accepted cases sit beside refused ones
 * that differ by little, such as "Agents" next to the own folder "Agent", so a loosened or
 * tightened match shows up.
 */
#include "src/Bootstrapper/InstallFolderCheck.h"

#include <gtest/gtest.h>

namespace Bootstrapper {
namespace {

TEST(CheckInstallFolder, RefusesBundlesTheSetupProgramsFoldersAndTooLongPaths) {
  // One own folder is given without a trailing separator and one with it; both have to match.
  const std::vector<std::string> own = {"/home/a/.local/share/Quillhaven/Agent", "/home/a/.local/share/qh-setup/"};
  struct Case {
    std::string folder;
    uint32_t result;
  };
  const Case cases[] = {
      {"/home/a/Games/Quillhaven", 0},
      {"/home/a/Downloads/Quillhaven Setup.app/Contents/Quillhaven", kFormFolderUnusable},
      {"/home/a/Downloads/Quillhaven Setup.APP", kFormFolderUnusable},
      {"/home/a/Apps/Tool.app/", kFormFolderUnusable},
      {"/home/a/.app/Quillhaven", 0},  // a name that is only the extension is no bundle
      {"/home/a/my.application/Quillhaven", 0},
      {"/home/a/.local/share/Quillhaven/Agent", kFormFolderUnusable},
      {"/home/a/.local/share/Quillhaven/Agent/Quillhaven", kFormFolderUnusable},
      {"/home/a/.local/share/Quillhaven/Agents/Quillhaven", 0},
      {"/home/a/.local/share/qh-setup/Quillhaven", kFormFolderUnusable},
      {"/home/a/.local/share/Quillhaven/Quillhaven", 0},
      {"/" + std::string(kMaxInstallFolderLength - 1, 'x'), 0},
      {"/" + std::string(kMaxInstallFolderLength, 'x'), kFormPathTooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckInstallFolder(c.folder, own), c.result) << c.folder.substr(0, 80);
}

}  // namespace
}  // namespace Bootstrapper
