#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(Builds, SetupProgramTest,
                         ::testing::Values(Program{QH_SETUP_BUNDLE, QH_SETUP_VERSION},
                                           Program{QH_SETUP_NEXT_BUNDLE, QH_SETUP_NEXT_VERSION}));

}  // namespace
}  // namespace Bootstrapper
