#include "src/Bootstrapper/core/LogFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/log/qhav/Message.h"
#include "base/log/qhav/SinkRegistry.h"
#include "src/Agent/testsupport/StrangerServer.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using Agent::testing::StrangerServer;
using Corvanta::File::testing::ScratchFolder;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every log file's text below the folder.
std::string LogsBelow(const std::string& folder) {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    if (entry.path().extension() == ".log") text += ReadAll(entry.path());
  }
  return text;
}

// What a user who is not root meets when the Logs folder cannot be had: the
// run says why on standard error and logs into a folder of the user's own
// temporary folder instead. The set-up runs in this test program started
// again as that user.
enum class Temporary { kTheirs, kRoots, kSharedAndTaken };
// What is at "Logs" before the run.
enum class AtLogs { kNothing, kFile, kLinkToTheirs, kLinkToRoots };

TEST(LogFiles, ALogFolderThatCannotBeHadIsReportedAndTheLogGoesElsewhere) {
  if (!StrangerServer::Available()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  constexpr uid_t kUser = StrangerServer::kUid;
  struct Case {
    const char* what;
    bool dataFolderIsRoots;
    AtLogs atLogs;
    const char* reason;  // on standard error; empty: the log stays in the data folder
    Temporary temporary = Temporary::kTheirs;
  };
  const Case cases[] = {
      {"a data folder root owns", true, AtLogs::kNothing, "it cannot be made (Permission denied)"},
      {"root's file at Logs in root's folder", true, AtLogs::kFile,
       "a file is in its place and cannot be removed (Permission denied)"},
      // Mended as before: the file goes, the folder takes its place.
      {"a file at Logs in the user's own folder", false, AtLogs::kFile, ""},
      // A link the user made to a folder of their own is where they keep the logs.
      {"a link to a folder of the user's own", false, AtLogs::kLinkToTheirs, ""},
      // A link elsewhere stays as it is, and the log goes elsewhere too.
      {"a link to root's folder", false, AtLogs::kLinkToRoots,
       "it is a link that does not lead to a folder of the user's own, left as it is"},
      // Nowhere to log at all: standard error says so.
      {"no temporary folder of their own either", true, AtLogs::kNothing, "it cannot be made (Permission denied)",
       Temporary::kRoots},
      // A shared temporary folder whose "Corvanta" another user made first.
      {"a shared temporary folder taken by another user", true, AtLogs::kNothing,
       "it cannot be made (Permission denied)", Temporary::kSharedAndTaken},
  };
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const std::string data = scratch / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    if (!c.dataFolderIsRoots) {
      ASSERT_EQ(::chown(data.c_str(), kUser, kUser), 0);
    }
    const std::string logs = data + "/Logs";
    const std::string target = scratch / "target";
    if (c.atLogs == AtLogs::kFile) {
      std::ofstream(logs) << "x";
      if (!c.dataFolderIsRoots) {
        ASSERT_EQ(::chown(logs.c_str(), kUser, kUser), 0);
      }
    } else if (c.atLogs != AtLogs::kNothing) {
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
      if (c.atLogs == AtLogs::kLinkToTheirs) {
        ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
      }
      ASSERT_EQ(::symlink(target.c_str(), logs.c_str()), 0);
      ASSERT_EQ(::lchown(logs.c_str(), kUser, kUser), 0);
    }
    // The user's own temporary folder, as a login gives one, or one of the machine's.
    const std::string temporary = StrangerServer::MakeFolder();
    if (c.temporary != Temporary::kTheirs) {
      ASSERT_EQ(::chown(temporary.c_str(), 0, 0), 0);
    }
    if (c.temporary == Temporary::kSharedAndTaken) {
      ASSERT_EQ(::chmod(temporary.c_str(), 01777), 0);
      ASSERT_EQ(::mkdir((temporary + "/Corvanta").c_str(), 0700), 0);
    }
    const std::string command =
        "/usr/bin/setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
        " --clear-groups env -u XDG_RUNTIME_DIR TMPDIR='" + temporary + "' QH_LOG_FOLDER='" + logs + "' '" + self +
        "' --gtest_filter=LogFilesChild.DISABLED_SetsUpTheLogFolderItIsGiven"
        " --gtest_also_run_disabled_tests 2>&1";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> child(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_NE(child, nullptr);
    std::string output;
    std::array<char, 512> chunk;
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), child.get())) output.append(chunk.data(), n);
    child.reset();

    const std::string written = LogsBelow(temporary);
    if (*c.reason && c.temporary == Temporary::kRoots) {
      EXPECT_NE(output.find("The log folder " + logs + " is not usable: " + c.reason + "; this run writes no log\n"),
                std::string::npos)
          << output;
      EXPECT_NE(output.find("logs in \n"), std::string::npos) << output;
      EXPECT_TRUE(written.empty()) << written;
    } else if (*c.reason) {
      // In a shared folder the user's own folder carries the user's id.
      const std::string fallback =
          temporary + (c.temporary == Temporary::kTheirs ? "/Corvanta" : "/Corvanta-65534") + "/Logs_";
      EXPECT_NE(
          output.find("The log folder " + logs + " is not usable: " + c.reason + "; this run logs into " + fallback),
          std::string::npos)
          << output;
      EXPECT_NE(output.find("logs in " + fallback), std::string::npos) << output;
      EXPECT_NE(written.find("child line"), std::string::npos) << written;
      // The log itself says why it is not where it belongs.
      EXPECT_NE(written.find("path=" + logs + " reason=" + c.reason), std::string::npos) << written;
      EXPECT_EQ(fs::is_regular_file(fs::symlink_status(logs)), c.atLogs == AtLogs::kFile);
      EXPECT_EQ(fs::is_symlink(logs), c.atLogs == AtLogs::kLinkToRoots);
      if (c.atLogs == AtLogs::kLinkToRoots) {
        EXPECT_TRUE(fs::is_empty(target));
      }
    } else {
      EXPECT_EQ(output.find("is not usable"), std::string::npos) << output;
      EXPECT_NE(output.find("logs in " + logs + "\n"), std::string::npos) << output;
      EXPECT_TRUE(written.empty()) << written;
      EXPECT_NE(LogsBelow(logs).find("child line"), std::string::npos);
      EXPECT_EQ(fs::is_symlink(logs), c.atLogs == AtLogs::kLinkToTheirs);
    }
    fs::remove_all(temporary);
  }
}

// Run only by the test above, as the other user.
TEST(LogFilesChild, DISABLED_SetsUpTheLogFolderItIsGiven) {
  const char* folder = std::getenv("QH_LOG_FOLDER");
  ASSERT_NE(folder, nullptr);
  const std::string used = SetUpLogFiles(folder, "quillhaven-setup.log");
  QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_INFO) << "child line";
  qhav::log::Shutdown();
  std::printf("logs in %s\n", used.c_str());
}

}  // namespace
}  // namespace Bootstrapper
