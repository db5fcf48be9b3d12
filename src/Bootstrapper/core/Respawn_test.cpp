/*
 * Checks how a new copy of the program is planned and started. RestartTest covers planning alone:
 * it parses a command line, asks PlanRestart for a plan and compares the emitted arguments,
 * starting no process. RespawnTest starts real processes: it writes small shell-script bundles,
 * signs them with a test authority, and judges the outcome by the files the scripts leave, the
 * captured log and the exit status. In those tests a bundle has to be complete before it is
 * signed, and signed before Respawn is called.
 */
#include "src/Bootstrapper/core/Respawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "base/process/CodeSignature.h"
#include "base/thread/testsupport/WaitUntilBlocked.h"
#include "peers/pki/TestAuthority.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/testsupport/SignedLaunch.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;
using Corvanta::File::testing::ScratchFolder;

Args Emit(const CommandLine& line) {
  Args out;
  line.FormatArguments(out);
  return out;
}

// Settings and the installer options are process-wide, so the fixture puts back both after each
// test. The copy in saved_ is taken before the test values are written, which is what lets
// TearDown undo them.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::ShippedBundle::Use();
    saved_ = Settings::Instance();
    Settings::Instance().productCode = "qhav";
    Settings::Instance().baseSetupName = "Setup";
    Settings::Instance().defaultRegion.clear();
    GetInstallerOptions() = InstallerOptions{};
  }
  void TearDown() override {
    GetInstallerOptions() = InstallerOptions{};
    Settings::Instance() = saved_;
  }
  // The run's command line, also made the global options the locator reads.
  InstallerCommandLine& Given(const Args& arguments) {
    line_.Parse(arguments);
    GetInstallerOptions() = line_.Options();
    return line_;
  }

  ScratchFolder scratch_;
  Settings saved_;
  InstallerCommandLine line_;
};

TEST_F(RestartTest, EachReasonStartsItsProgramWithTheRunsOptions) {
  const std::string qhavdir = "--qhavdir=" + scratch_.path();
  InstallerCommandLine& current = Given({qhavdir, "--processpath=/games/Game.app", "--region=EU", "--foo"});
  // The locator comes after Given, which has by then filled the global options it reads.
  Locator locator;
  locator.SetLocale("enUS");
  // Taken as text before the first plan, so the last check can show that neither plan altered the
  // line it was built from.
  const Args before = Emit(current);

  RestartRequest request{RESTART_RUN_ORIGINAL, "12345", "", true};
  RestartPlan original = PlanRestart(request, current, locator);
  EXPECT_EQ(original.program, "/games/Game.app");
  EXPECT_FALSE(original.elevate);
  // The named options come out in alphabetical order whatever order they were given in, and the
  // unknown --foo follows them. The locale is the locator's, as the command line has none; the
  // mode and the session come from the request. The request's empty metadata leaves no --metadata
  // argument at all.
  EXPECT_EQ(Emit(*original.commandLine),
            (Args{"--cmdver=1", "--locale=enUS", "--mode=setup", "--processpath=/games/Game.app", qhavdir,
                  "--region=EU", "--session=12345", "--foo"}));

  // The same request with two fields changed: another reason picks another program, and setupMode
  // false turns --mode=setup into --mode=launcher.
  request.reason = RESTART_RUN_SETUP;
  request.setupMode = false;
  RestartPlan setup = PlanRestart(request, current, locator);
  EXPECT_EQ(setup.program, scratch_.path() + "/Setup/qhav_2/Setup.app");
  // A copy started for a program keeps naming that program, not itself.
  EXPECT_EQ(Emit(*setup.commandLine),
            (Args{"--cmdver=1", "--locale=enUS", "--mode=launcher", "--processpath=/games/Game.app", qhavdir,
                  "--region=EU", "--session=12345", "--foo"}));

  EXPECT_EQ(Emit(current), before) << "the run's own command line is never changed";
}

TEST_F(RestartTest, RunSetupWithoutAProcessPathNamesThisBundle) {
  InstallerCommandLine& current = Given({"--qhavdir=" + scratch_.path()});
  Locator locator;
  RestartPlan plan = PlanRestart({RESTART_RUN_SETUP, "", "", true}, current, locator);
  // The default process path goes into the new line only; the current options stay empty.
  EXPECT_EQ(current.Options().processpath, "");
  const Args args = Emit(*plan.commandLine);
  EXPECT_NE(std::find(args.begin(), args.end(), "--processpath=" + locator.bundlePath), args.end());
}

// Nothing of the program is ever started with administrator rights: the
// reason has no copy to start (the run makes its folders with those rights
// instead), so a plan for it starts nothing.
TEST_F(RestartTest, NoCopyIsStartedWithAdministratorRights) {
  InstallerCommandLine& current = Given({"--qhavdir=" + scratch_.path(), "--locale=deDE"});
  Locator locator;
  RestartPlan plan = PlanRestart({RESTART_ELEVATE, "99", "", true}, current, locator);
  EXPECT_FALSE(plan.elevate);
  EXPECT_EQ(plan.program, "");
  // The plan still holds a command line, so it can be dereferenced even though there is no program
  // to start.
  const Args args = Emit(*plan.commandLine);
  EXPECT_EQ(std::find(args.begin(), args.end(), "--elevated"), args.end());
}

// Values 0 to 2 are the whole enum; 3 is the first one past it and must give the fallback text.
TEST(RestartReasonName, NamesAndUnknown) {
  EXPECT_STREQ(RestartReasonName(0), "RESTART_RUN_SETUP");
  EXPECT_STREQ(RestartReasonName(1), "RESTART_RUN_ORIGINAL");
  EXPECT_STREQ(RestartReasonName(2), "RESTART_ELEVATE");
  EXPECT_STREQ(RestartReasonName(3), "Unknown");
}

// A bundle whose program writes its arguments, one per line, into "out" beside the bundle.
std::string RecorderBundle(const std::string& folder) {
  // Only builds the bundle; the caller signs it afterwards, or leaves it unsigned to see it
  // refused.
  const std::string bundle = folder + "/Rec.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  const std::string program = bundle + "/Contents/MacOS/Rec";
  // The script writes to out.tmp and then renames it. A rename within one folder is atomic, so a
  // test that polls for "out" never reads a half-written list.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << folder << "/out.tmp'\nmv '" << folder
                         << "/out.tmp' '" << folder << "/out'\n";
  ::chmod(program.c_str(), 0755);
  // CFBundleExecutable names the script inside Contents/MacOS, so the bundle path alone is enough
  // to find the program.
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>Rec</string></dict></plist>";
  return bundle;
}

// Sets up an authority whose signatures the code signature check accepts, and a log sink whose
// entries the test can read. The entries are shared with the sink, so the fixture can read them
// without keeping a pointer to the sink itself.
class RespawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::TrustedAuthority(scratch_.path());
    qhav::log::Enable();
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured_));
  }
  void TearDown() override {
    qhav::log::Shutdown();
    // These settings are process-wide too; the defaults go back so that one test's authority means
    // nothing to the next.
    Corvanta::System::SetCodeSignatureSettings(Corvanta::System::CodeSignatureSettings{});
  }
  std::string Logged() {
    std::string all;
    for (const auto& entry : captured_->Entries()) all += entry.text + "\n";
    return all;
  }
  // The recorder's arguments once it has written them; empty when it never does.
  std::string Recorded() { return testing::RecordedArguments(scratch_.path()); }

  ScratchFolder scratch_;
  std::unique_ptr<peers::TestAuthority> ca_;
  std::shared_ptr<qhav::log::testing::Captured> captured_ = std::make_shared<qhav::log::testing::Captured>();
};

TEST_F(RespawnTest, ASignedCopyStartsWithTheArgumentsAndTheLogHidesTheSession) {
  const std::string bundle = RecorderBundle(scratch_.path());
  ASSERT_TRUE(peers::SignBundle(bundle, ca_->IssueSigner("signer", "Corvanta Entertainment, Inc.")));
  InstallerCommandLine line;
  line.Parse({"--session=secret1", "--metadata=secret2", "--locale=enUS"});
  ASSERT_TRUE(Respawn(bundle, line, false));
  // The copy gets the real session and metadata; only the log line below replaces them with
  // <redacted>.
  EXPECT_EQ(Recorded(), "--locale=enUS\n--metadata=secret2\n--session=secret1\n");
  const std::string log = Logged();
  EXPECT_NE(log.find("Respawning bootstrapper: path=" + bundle +
                     " elevate=0 arguments={[0]=--locale=enUS, "
                     "[1]=--metadata=<redacted>, [2]=--session=<redacted>}"),
            std::string::npos)
      << log;
  // Both values begin with "secret", so this one search covers the two of them in every captured
  // entry.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// The program that respawned waits for its copy and ends as it ends, so
// whoever started the program learns the outcome of the run.
TEST_F(RespawnTest, TheRunEndsWithTheStatusOfTheCopy) {
  const std::string bundle = RecorderBundle(scratch_.path());
  // Appended before signing, so the signed program is the one that runs. It comes after the
  // rename, so the copy records its arguments and then ends with 7.
  std::ofstream(bundle + "/Contents/MacOS/Rec", std::ios::app) << "exit 7\n";
  ASSERT_TRUE(peers::SignBundle(bundle, ca_->IssueSigner("signer", "Corvanta Entertainment, Inc.")));
  InstallerCommandLine line;
  ASSERT_TRUE(Respawn(bundle, line, false));
  EXPECT_EQ(WaitForRespawnedCopy(0), 7);
  // The first wait used up the copy, so the second call has none to wait for and returns the
  // status it was given.
  EXPECT_EQ(WaitForRespawnedCopy(0), 0) << "once only";
  ASSERT_TRUE(Respawn(bundle, line, false));
  // The copy ends with 7 again, but a caller's status other than 0 wins over it.
  EXPECT_EQ(WaitForRespawnedCopy(1), 1) << "a run that failed itself keeps its own status";
}

// A quit asked of the waiting program (a terminal's Ctrl-C, a SIGTERM) goes to
// the copy, which ends as it ends on a quit; the waiting program stays to tell.
TEST_F(RespawnTest, AQuitWhileWaitingIsTheCopys) {
  const std::string bundle = scratch_ / "Wait.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  // The trap is set before "ready" is touched, so once that file exists a SIGTERM makes the script
  // end with 5. The sleeps are short because a shell runs a trap only after its current command
  // has finished.
  std::ofstream(bundle + "/Contents/MacOS/Wait")
      << "#!/bin/sh\ntrap 'exit 5' TERM\ntouch '" << scratch_.path() << "/ready'\nwhile :; do sleep 0.05; done\n";
  ::chmod((bundle + "/Contents/MacOS/Wait").c_str(), 0755);
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>Wait</string></dict></plist>";
  ASSERT_TRUE(peers::SignBundle(bundle, ca_->IssueSigner("signer", "Corvanta Entertainment, Inc.")));
  InstallerCommandLine line;
  // The waiting program is a forked child, so the signal reaches it and not the test runner. It
  // leaves through _exit, which skips the exit handlers inherited from the runner, and 90 marks a
  // failed start apart from the expected 5.
  const pid_t waiting = ::fork();
  if (waiting == 0) {
    if (!Respawn(bundle, line, false)) ::_exit(90);
    ::_exit(WaitForRespawnedCopy(0));
  }
  const std::string ready = scratch_ / "ready";
  // Polls for at most 1000 steps of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && ::access(ready.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // In its wait for the copy, with the quit signals already passed on.
  EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilInSystemCall(waiting, SYS_wait4));
  ::kill(waiting, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(waiting, &status, 0), waiting);
  ASSERT_TRUE(WIFEXITED(status)) << "the waiting program was ended by the signal";
  // The signal went to the waiting process alone, so a 5 from the script's trap shows that it was
  // passed on and that the copy's status came back.
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(RespawnTest, AnUnsignedOrForeignCopyIsNeverStarted) {
  struct Case {
    std::string organization;  // "-": unsigned
    int32_t code;
  };
  for (const Case& c : {Case{"-", 1}, Case{"Someone Else", 6}}) {
    // Each case has a folder of its own, so the check for "out" at the end concerns that case's
    // copy only.
    const std::string folder = scratch_ / ("case" + std::to_string(c.code));
    std::filesystem::create_directories(folder);
    const std::string bundle = RecorderBundle(folder);
    if (c.organization != "-") {
      ASSERT_TRUE(peers::SignBundle(bundle, ca_->IssueSigner("other" + std::to_string(c.code), c.organization)));
    }
    InstallerCommandLine line;
    RestartPlan plan;
    plan.program = bundle;
    plan.commandLine = std::make_unique<InstallerCommandLine>(line);
    try {
      PerformRestart(plan);
      ADD_FAILURE() << "started " << c.organization;
    } catch (const BootstrapperException& error) {
      // Both refusals throw the same code; what sets them apart is the signature error in the log,
      // 1 for the unsigned bundle and 6 for the foreign signer.
      EXPECT_EQ(error.code, 91);
    }
    // The log keeps growing over both cases, so the bundle path in the text ties the message to
    // this one.
    EXPECT_NE(Logged().find("Corvanta code signature check failed on '" + bundle + "', not launching. Error=" +
                            std::to_string(c.code) + " OS err details1=0 OS err details2=0"),
              std::string::npos)
        << Logged();
    // The script creates "out" as soon as it runs, so its absence stands for a copy that was not
    // started.
    EXPECT_NE(::access((folder + "/out").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace Bootstrapper
