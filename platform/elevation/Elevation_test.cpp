#include "platform/elevation/Elevation.h"
#include "platform/elevation/LaunchHelper.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::elevation {
namespace {

class RecordingBackend : public ElevationBackend {
 public:
  explicit RecordingBackend(ElevationResult answer) : answer_(answer) {}
  ElevationResult Run(const ElevationRequest& request, launch::SpawnedChild*, int*) override {
    requests.push_back(request);
    return answer_;
  }
  bool DeniedBy(int) const override { return false; }
  std::vector<ElevationRequest> requests;

 private:
  ElevationResult answer_;
};

TEST(ElevationTest, AnInstalledBackendReceivesTheRequest) {
  auto recorder = std::make_unique<RecordingBackend>(ElevationResult::kDenied);
  RecordingBackend* seen = recorder.get();
  auto previous = SetBackend(std::move(recorder));
  ElevationRequest r;
  r.executable = "/opt/Setup.app/Contents/MacOS/Setup";
  r.arguments = {"--elevated", "--"};
  launch::SpawnedChild child;
  EXPECT_EQ(Backend().Run(r, &child, nullptr), ElevationResult::kDenied);
  ASSERT_EQ(seen->requests.size(), 1u);
  EXPECT_EQ(seen->requests[0].executable, r.executable);
  EXPECT_EQ(seen->requests[0].arguments, r.arguments);
  SetBackend(std::move(previous));
}

TEST(LaunchHelperTest, ArgumentsReadBackAsTheCommand) {
  HelperCommand c{"/b/X.app/Contents/MacOS/X", "/b/X.app", "/etc/anchors.pem", "", "Org, Inc.", {}, {}};
  c.arguments = {"", "--a=1", "b c"};
  std::vector<std::string> args = HelperArguments(c);
  args.insert(args.begin(), "/helper");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  HelperCommand back;
  ASSERT_TRUE(ParseHelperArguments(static_cast<int>(argv.size()), argv.data(), &back));
  EXPECT_EQ(back.executable, c.executable);
  EXPECT_EQ(back.signedBundle, c.signedBundle);
  EXPECT_EQ(back.trustAnchorFile, c.trustAnchorFile);
  EXPECT_EQ(back.trustAnchorFolder, c.trustAnchorFolder);
  EXPECT_EQ(back.organization, c.organization);
  EXPECT_EQ(back.arguments, c.arguments);
  EXPECT_TRUE(back.environment.empty());
  EXPECT_FALSE(ParseHelperArguments(3, argv.data(), &back)) << "too few arguments";
  argv[1] = "relative/X";
  EXPECT_FALSE(ParseHelperArguments(static_cast<int>(argv.size()), argv.data(), &back)) << "a relative program";
}

// The user's display and home go to the elevated program; nothing that
// changes what a program run as root loads does, however it is written.
TEST(LaunchHelperTest, OnlyTheSessionsVariablesPassToTheProgram) {
  HelperCommand c;
  c.executable = "/b/X.app/Contents/MacOS/X";
  c.arguments = {"--a"};
  c.environment = {"DISPLAY=:7",
                   "HOME=/home/u",
                   "XDG_DATA_HOME=/home/u/.local/share",
                   "LD_PRELOAD=/tmp/evil.so",
                   "PATH=/tmp",
                   "DISPLAYX=1",
                   "LANG=de_DE.UTF-8",
                   "HOME"};
  std::vector<std::string> args = HelperArguments(c);
  args.insert(args.begin(), "/helper");
  // A caller may write the environment argument itself.
  args[6] += "LD_LIBRARY_PATH=/tmp\nXAUTHORITY=/home/u/.Xauthority\n";
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  HelperCommand back;
  ASSERT_TRUE(ParseHelperArguments(static_cast<int>(argv.size()), argv.data(), &back));
  EXPECT_EQ(back.environment,
            (std::vector<std::string>{"DISPLAY=:7", "HOME=/home/u", "XDG_DATA_HOME=/home/u/.local/share",
                                      "LANG=de_DE.UTF-8", "XAUTHORITY=/home/u/.Xauthority"}));
  EXPECT_EQ(back.arguments, c.arguments);
}

TEST(ElevationTest, PkexecRefusalsAreToldApartFromTheProgramsOwnExit) {
  PkexecBackend backend;
  auto status = [](int code) { return code << 8; };  // a wait status for exit(code)
  EXPECT_TRUE(backend.DeniedBy(status(126)));
  EXPECT_TRUE(backend.DeniedBy(status(127)));
  EXPECT_FALSE(backend.DeniedBy(status(0)));
  EXPECT_FALSE(backend.DeniedBy(status(1)));
  EXPECT_FALSE(backend.DeniedBy(SIGTERM));
}

TEST(ElevationTest, InvokingUidOnlyFromTheHelperAndOnlyWhenElevated) {
  const char* saved = getenv("PKEXEC_UID");
  std::string keep = saved ? saved : "";
  setenv("PKEXEC_UID", "1000", 1);
  EXPECT_EQ(InvokingUid(), geteuid() == 0 ? 1000 : -1);
  for (const char* bad : {"", "abc", "-1", "12x"}) {
    setenv("PKEXEC_UID", bad, 1);
    EXPECT_EQ(InvokingUid(), -1) << bad;
  }
  unsetenv("PKEXEC_UID");
  EXPECT_EQ(InvokingUid(), -1);
  if (saved) setenv("PKEXEC_UID", keep.c_str(), 1);
}

}  // namespace
}  // namespace platform::elevation
