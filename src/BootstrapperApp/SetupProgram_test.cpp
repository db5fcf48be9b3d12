#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/pki/TestAuthority.h"
#include "peers/polkit/PrivateAuthority.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperApp/testsupport/VirtualDisplay.h"

// The built setup program, started from its bundle on the tests' virtual
// display (the display environment of this binary provides DISPLAY).
// The window system's suppressions of this test binary; the program started
// under a sanitizer is given the same ones.
extern "C" const char* __lsan_default_suppressions();

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

constexpr int kLimitSeconds = 30;

struct Program {
  const char* bundle;
  const char* version;
};

class SetupProgramTest : public qha::analytics::testing::AnalyticsTestbed,
                         public ::testing::WithParamInterface<Program> {
 protected:
  void SetUp() override {
    AnalyticsTestbed::SetUp();
    // Nothing of the run may leave the machine.
    WriteAnalyticsEnabled(false);
    char pattern[] = "/tmp/qh_program.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    const std::string suppressions = folder_ + "/leaks.supp";
    std::ofstream(suppressions) << __lsan_default_suppressions();
    const char* saved = std::getenv("LSAN_OPTIONS");
    savedLsan_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
  }
  void TearDown() override {
    if (savedLsan_) {
      ::setenv("LSAN_OPTIONS", savedLsan_->c_str(), 1);
    } else {
      ::unsetenv("LSAN_OPTIONS");
    }
    fs::remove_all(folder_);
    AnalyticsTestbed::TearDown();
  }

  // Everything the run's log files hold so far.
  std::string LogText() const {
    std::string text;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder_, error); !error && it != fs::end(it); it.increment(error)) {
      if (it->path().extension() != ".log") continue;
      std::ifstream in(it->path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }
  bool AwaitLog(const std::string& part) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitSeconds);
    while (LogText().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string folder_;
  std::optional<std::string> savedLsan_;
};

// Both programs of the build: the one tests and the demo start, and the newer
// one their self-update finds. Each carries its own version.
TEST_P(SetupProgramTest, ShowsTheErrorItIsToldToRaiseAndEndsWhenAskedTo) {
  const std::string program = std::string(GetParam().bundle) + "/Contents/MacOS/Quillhaven Setup";
  const pid_t pid = testing::StartProgram(
      {program, "--qhavdir=" + folder_ + "/Quillhaven", "--region=US", "--error=12"}, kLimitSeconds);
  ASSERT_GT(pid, 0);
  const bool shown = AwaitLog("Active screen changed: error");
  ::kill(pid, SIGTERM);
  const int status = testing::WaitProgram(pid, {}, kLimitSeconds);
  ASSERT_TRUE(shown) << LogText();
  // Ended by the user after an error: whoever started it learns of the failure.
  EXPECT_EQ(status, 1);

  const std::string log = LogText();
  EXPECT_NE(log.find(std::string("Quillhaven Setup ") + GetParam().version + " started."), std::string::npos) << log;
  EXPECT_NE(log.find("Posting exception to controller: BootstrapperException(code=CRVQHTBTS0000000C"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Bootstrapper work completed. Shutting down."), std::string::npos) << log;
}

// The program a StartProgram child runs: the child of its time limit.
pid_t ProgramOf(pid_t limit) {
  std::ifstream children("/proc/" + std::to_string(limit) + "/task/" + std::to_string(limit) + "/children");
  pid_t pid = -1;
  children >> pid;
  return pid;
}

bool Exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// A second Ctrl-C, or a launcher that signals the program and its group,
// asks again while the run already ends: the run still ends as the first
// request had it, having torn itself down.
TEST_P(SetupProgramTest, StopRequestsThatKeepComingEndTheRunAsTheFirstDid) {
  const std::string program = std::string(GetParam().bundle) + "/Contents/MacOS/Quillhaven Setup";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove_all(folder_ + "/Quillhaven");
    const pid_t limit = testing::StartProgram(
        {program, "--qhavdir=" + folder_ + "/Quillhaven", "--region=US", "--error=12"}, kLimitSeconds);
    ASSERT_GT(limit, 0);
    const bool shown = AwaitLog("Active screen changed: error");
    const pid_t pid = ProgramOf(limit);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitSeconds);
    while (!Exited(pid) && std::chrono::steady_clock::now() < deadline) {
      ::kill(pid, signal);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const int status = testing::WaitProgram(limit, {}, kLimitSeconds);
    ASSERT_TRUE(shown) << LogText();
    EXPECT_EQ(status, 1);
  }
}

// A bundle whose settings cannot be read is broken: the run says so on its
// error screen and ends as a failure, however often the settings are asked for.
TEST_P(SetupProgramTest, UnreadableSettingsEndOnTheErrorScreen) {
  for (const char* settings : {"", "{\"ProductCode\": "}) {
    SCOPED_TRACE(settings);
    const std::string bundle = folder_ + "/Broken.app";
    fs::remove_all(bundle);
    fs::copy(GetParam().bundle, bundle, fs::copy_options::recursive);
    std::ofstream(bundle + "/Contents/Resources/Settings.json", std::ios::trunc) << settings;
    fs::remove_all(folder_ + "/Quillhaven");
    fs::remove_all(folder_ + "/Corvanta");
    // The run's log goes to the fallback folder in the temporary folder.
    const pid_t pid = testing::StartProgram({"env", "TMPDIR=" + folder_, bundle + "/Contents/MacOS/Quillhaven Setup",
                                             "--qhavdir=" + folder_ + "/Quillhaven", "--region=US"},
                                            kLimitSeconds);
    ASSERT_GT(pid, 0);
    const bool shown = AwaitLog("Active screen changed: error");
    ::kill(pid, SIGTERM);
    const int status = testing::WaitProgram(pid, {}, kLimitSeconds);
    ASSERT_TRUE(shown) << LogText();
    EXPECT_EQ(status, 1);
    const std::string log = LogText();
    EXPECT_NE(log.find("Posting exception to controller: BootstrapperException(code=CRVQHTBTS0000004B"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Failed to parse settings"), log.rfind("Failed to parse settings")) << log;
    EXPECT_EQ(log.find("STATE_SELECT_LANGUAGE"), std::string::npos) << log;
    // Nothing is made for a product the bundle does not name.
    EXPECT_FALSE(fs::exists(folder_ + "/Quillhaven"));
  }
}

// What a shell gets from a command: its standard output and exit status.
std::pair<std::string, int> Shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::string out;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Help and version are answered without a window, where there is no display,
// when they are what the program is asked for; as arguments further on they
// are the client's. A run that needs a display says so and fails.
TEST_P(SetupProgramTest, AnswersHelpAndVersionWithoutADisplay) {
  const std::string program =
      "env -u DISPLAY -u WAYLAND_DISPLAY '" + std::string(GetParam().bundle) + "/Contents/MacOS/Quillhaven Setup'";
  const std::string platform = " --qhavdir=" + folder_ + "/Quillhaven";
  const std::string version = std::string("Quillhaven Setup ") + GetParam().version + "\n";
  struct Case {
    std::string arguments;
    int status;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  const Case cases[] = {
      {" --help",
       0,
       {"usage: Quillhaven Setup [--installpath=FOLDER]", "[--option=value...]", "Exit status"},
       {"/Contents/MacOS/"}},
      {" -h", 0, {"usage: Quillhaven Setup "}, {}},
      {" --version", 0, {version}, {}},
      {platform, 2, {"display"}, {"usage:"}},
      // A client's own -h or --version follows the program's options.
      {platform + " -h", 2, {"display"}, {"usage:"}},
      {platform + " --version", 2, {"display"}, {version}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto [out, status] = Shell(program + c.arguments + " 2>&1");
    EXPECT_EQ(status, c.status) << out;
    for (const std::string& part : c.shown) EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
    for (const std::string& part : c.notShown) EXPECT_EQ(out.find(part), std::string::npos) << part << " in " << out;
  }
  EXPECT_EQ(Shell(program + " --version").first, version);
}

// Started as root on behalf of a user (PKEXEC_UID) with that user's home,
// the program gives its rights up for that user's before anything else:
// nothing of it runs as root, and all it writes in the home, files as well as
// folders, is the user's.
TEST_P(SetupProgramTest, ARootRunForAUserRunsAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  // The user must reach the home through the test's folder.
  ::chmod(folder_.c_str(), 0755);
  const std::string home = folder_ + "/home";
  fs::create_directories(home);
  ::chown(home.c_str(), kUser, kUser);
  const pid_t limit = testing::StartProgram(
      {"env", "-i", std::string("DISPLAY=") + std::getenv("DISPLAY"), "HOME=" + home, "PATH=/usr/bin:/bin",
       "PKEXEC_UID=65534", std::string(GetParam().bundle) + "/Contents/MacOS/Quillhaven Setup", "--region=US",
       "--error=12"},
      kLimitSeconds);
  ASSERT_GT(limit, 0);
  const bool shown = AwaitLog("Active screen changed: error");
  std::string status;
  if (const pid_t pid = ProgramOf(limit); pid > 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Uid:", 0) == 0) status = line;
  }
  ::kill(limit, SIGTERM);
  testing::WaitProgram(limit, {}, kLimitSeconds);
  ASSERT_TRUE(shown) << LogText();
  // Real, effective, saved and file-system user.
  EXPECT_EQ(status, "Uid:\t65534\t65534\t65534\t65534");
  ASSERT_TRUE(fs::is_directory(home + "/.local/share/Quillhaven/Setup"));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser) << entry.path();
    files += S_ISREG(info.st_mode) ? 1 : 0;
  }
  EXPECT_GT(files, 0u) << "the run's log";
}

// The program run by a user who is not root, in a folder only root may add
// to: the administrator rights for it come through pkexec, which a polkit
// authority of the test's own grants or refuses (ctest runs these tests under
// qh_polkit). The user's home is a folder of its own in which the user's GTK
// settings name a module that records who loads it.
class ElevationTest : public SetupProgramTest {
 protected:
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    SetupProgramTest::SetUp();
    ::chmod(folder_.c_str(), 0755);
    ::chmod((folder_ + "/leaks.supp").c_str(), 0644);
    home_ = folder_ + "/home";
    fs::create_directories(home_ + "/.config/gtk-3.0");
    fs::create_directories(home_ + "/tmp");
    std::ofstream(home_ + "/.config/gtk-3.0/settings.ini")
        << "[Settings]\ngtk-modules=" << QH_GTK_MODULE_RECORDER << "\n";
    for (const auto& entry : fs::recursive_directory_iterator(home_)) ::lchown(entry.path().c_str(), kUser, kUser);
    ::chown(home_.c_str(), kUser, kUser);
    // Only root may make folders here.
    fs::create_directories(folder_ + "/system");
    platform_ = folder_ + "/system/Quillhaven";
  }

  // The build's bundle, signed as a maker ships it, where the user can read it.
  std::string SignedBundle() {
    const std::string bundle = folder_ + "/Downloads/Quillhaven Setup.app";
    fs::create_directories(folder_ + "/Downloads");
    fs::copy(GetParam().bundle, bundle, fs::copy_options::recursive);
    peers::TestAuthority authority(folder_, "Maker");
    // The organisation the shipped settings expect, under anchors of the test's own.
    const peers::TestAuthority::Leaf signer = authority.IssueSigner("signer", "Corvanta Entertainment, Inc.");
    fs::copy_file(authority.CertificateFile(), bundle + "/Contents/Resources/CodeSigningAnchors.pem",
                  fs::copy_options::overwrite_existing);
    EXPECT_TRUE(peers::SignBundle(bundle, signer));
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    return bundle;
  }

  // Runs the program as the user (uid) with only the environment a login
  // gives, to its error screen; what it wrote to standard error.
  std::string RunAsUser(uid_t uid, const std::string& bundle) {
    const std::string errors = home_ + "/tmp/stderr";
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const pid_t pid = testing::StartProgram(
        {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "env", "-i",
         std::string("DISPLAY=") + std::getenv("DISPLAY"), "HOME=" + home_, "PATH=/usr/bin:/bin",
         "TMPDIR=" + home_ + "/tmp", std::string("LSAN_OPTIONS=") + (lsan ? lsan : ""), "sh", "-c",
         "exec \"$0\" \"$@\" 2>" + errors, bundle + "/Contents/MacOS/Quillhaven Setup", "--qhavdir=" + platform_,
         "--region=US", "--locale=enUS", "--patchurl=http://127.0.0.1:1"},
        kLimitSeconds * 2);
    EXPECT_GT(pid, 0);
    const bool shown = AwaitLog("Active screen changed: error");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(testing::WaitProgram(pid, {}, kLimitSeconds), 1);
    EXPECT_TRUE(shown) << LogText();
    std::ifstream in(errors);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string home_;
  std::string platform_;
};

TEST_P(ElevationTest, AFolderOnlyRootCanMakeBecomesTheUsersAndNothingOfTheirsRunsAsRoot) {
  if (peers::PrivateAuthority() != "allow") GTEST_SKIP() << "runs under qh_polkit --allow nobody";
  RunAsUser(kUser, SignedBundle());
  // Made with administrator rights, handed to the user, and used by the user's own run.
  struct stat info {};
  ASSERT_EQ(::stat(platform_.c_str(), &info), 0) << LogText();
  EXPECT_EQ(info.st_uid, kUser);
  for (const auto& entry : fs::recursive_directory_iterator(platform_)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser) << entry.path();
  }
  // The user's run went on with it.
  const std::string log = LogText();
  EXPECT_NE(log.find("Made with administrator rights for this user: " + platform_), std::string::npos) << log;
  EXPECT_NE(log.find("Bootstrapper State: STATE_UPDATE_BOOTSTRAPPER"), std::string::npos) << log;
  // The user's own process loads what the user's settings name; no root one does.
  std::ifstream in(home_ + "/gtk-module-loads");
  std::vector<std::string> loads;
  for (std::string line; std::getline(in, line);) loads.push_back(line);
  EXPECT_FALSE(loads.empty());
  for (const std::string& euid : loads) EXPECT_EQ(euid, std::to_string(kUser));
}

// A refused request, or one no authority answers, ends the run on error 91;
// standard error says in one line what failed, not what pkexec and GLib wrote.
TEST_P(ElevationTest, AnElevationThatFailsIsToldInOneLine) {
  const std::string authority = peers::PrivateAuthority();
  if (authority != "deny" && authority != "none") GTEST_SKIP() << "runs under qh_polkit --deny or --no-authority";
  const std::string bundle = SignedBundle();
  // Also a user the user database does not know.
  for (uid_t uid : {kUser, uid_t{12345}}) {
    SCOPED_TRACE(uid);
    // The log of the run before is not this one's.
    for (const auto& entry : fs::directory_iterator(home_ + "/tmp")) fs::remove_all(entry.path());
    ::chown(home_.c_str(), uid, uid);
    ::chown((home_ + "/tmp").c_str(), uid, uid);
    const std::string errors = RunAsUser(uid, bundle);
    EXPECT_NE(LogText().find("Posting exception to controller: BootstrapperException(code=CRVQHTBTS0000005B"),
              std::string::npos);
    for (const char* raw : {"Error getting authority", "getpwuid_r", "Not authorized", "incident", "GLib"})
      EXPECT_EQ(errors.find(raw), std::string::npos) << raw << " in " << errors;
    size_t told = 0;
    for (size_t at = errors.find("Administrator rights"); at != std::string::npos;
         at = errors.find("Administrator rights", at + 1))
      ++told;
    EXPECT_EQ(told, 1u) << errors;
    EXPECT_NE(errors.find(platform_), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(platform_));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ElevationTest, ::testing::Values(Program{QH_SETUP_BUNDLE, QH_SETUP_VERSION}));

INSTANTIATE_TEST_SUITE_P(Builds, SetupProgramTest,
                         ::testing::Values(Program{QH_SETUP_BUNDLE, QH_SETUP_VERSION},
                                           Program{QH_SETUP_NEXT_BUNDLE, QH_SETUP_NEXT_VERSION}));

}  // namespace
}  // namespace Bootstrapper
