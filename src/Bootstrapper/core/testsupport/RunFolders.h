#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file/testsupport/ScratchFolder.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper::testing {

// Every folder of the run inside a scratch folder, and a program that was
// started from a folder of it; the settings and the installer options each
// test changes are put back after it.
class RunFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::ShippedBundle::Use();
    saved_ = Settings::Instance();
    GetInstallerOptions() = InstallerOptions{};
    for (const char* folder : {"platform", "game"}) ::mkdir((scratch_ / folder).c_str(), 0755);
    Options().qhavdir = scratch_ / "platform";
    Options().processpath = scratch_ / "game/Game.app";
  }
  void TearDown() override {
    GetInstallerOptions() = InstallerOptions{};
    Settings::Instance() = saved_;
  }
  static InstallerOptions& Options() { return GetInstallerOptions(); }

  Corvanta::File::testing::ScratchFolder scratch_;
  Settings saved_;
};

}  // namespace Bootstrapper::testing
