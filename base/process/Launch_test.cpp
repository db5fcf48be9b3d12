/*
 * Runs real programs, small shell scripts in a fresh folder under /tmp, and judges a launch by the
 * files they write, the LaunchStatus and the result codes. LaunchTest covers plain launches:
 * arguments, bundles, limits, the monitor and signature checks. ElevatedLaunchTest adds an
 * installed copy of the helper and a script in the place of the program that grants the rights,
 * and launches from a process without root's rights. Back end, helper path and signature settings
 * are shared by the whole process, so they are reset after use.
 */
#include "base/process/Launch.h"

#include "peers/pki/TestAuthority.h"
#include "platform/elevation/Elevation.h"
#include "platform/elevation/LaunchHelper.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace Corvanta::Process {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteExecutable(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// A program that writes its arguments, one per line, and its working folder
// into the file named by its first argument.
constexpr const char kRecorder[] = "#!/bin/sh\nout=$1\nshift\nprintf '%s\\n' \"$@\" > \"$out\"\npwd >> \"$out\"\n";

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qh-launch-XXXXXX";
    root_ = mkdtemp(tmpl);
    recorder_ = root_ + "/record.sh";
    WriteExecutable(recorder_, kRecorder);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives up after 1000 waits of 5 ms, about 5 seconds, without failing; the caller has to check
  // the state.
  void WaitForEnd(LaunchStatus& status) {
    for (int i = 0; i < 1000 && status.state != kStateEnded; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string root_, recorder_;
};

TEST_F(LaunchTest, ADirectChildGetsSplitArgumentsAndItsFolderAndIsWatchedToItsEnd) {
  // A lambda converts to a plain function pointer only without captures, so the counter is static.
  // It is atomic because the monitor thread raises it, and set to 0 again for repeated runs in one
  // process.
  static std::atomic<int> calls{0};
  calls = 0;
  LaunchOptions options;
  // Split at newlines these are five arguments: the output file, one, two, three and four; the
  // empty piece is dropped. The script shifts the first away and writes the others, then its
  // folder, the / set below.
  options.arguments = {root_ + "/out", "one\ntwo\n\nthree", "four"};
  options.flags = kLaunchDirectChild;
  options.workingDirectory = "/";
  options.exitCallback = [](void*) { ++calls; };
  LaunchStatus status;
  ASSERT_TRUE(Launch(recorder_.c_str(), options, &status));
  EXPECT_GT(status.processId, 0);
  WaitForEnd(status);
  EXPECT_EQ(status.state, kStateEnded);
  EXPECT_EQ(status.result, kLaunchOk);
  EXPECT_EQ(status.exitStatus, 0);
  // The watcher marks the end before it calls back: once it is joined the
  // call has been made.
  StopMonitor(&status);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Slurp(root_ + "/out"), "one\ntwo\nthree\nfour\n/\n");
}

TEST_F(LaunchTest, ABundleStartsTheExecutableItsInfoNames) {
  std::string bundle = root_ + "/Rec.app";
  WriteExecutable(bundle + "/Contents/MacOS/Rec", kRecorder);
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>Rec</string></dict></plist>";
  std::string backslashed = bundle;
  // Launch turns backslashes into slashes before it looks for the bundle, so this spelling has to
  // find the same folder.
  std::replace(backslashed.begin() + 1, backslashed.end(), '/', '\\');
  LaunchOptions options;
  options.arguments = {root_ + "/out", "x"};
  options.wait = true;
  LaunchStatus status;
  ASSERT_TRUE(Launch(backslashed.c_str(), options, &status));
  EXPECT_EQ(status.state, kStateEnded) << "waited for the end";
  StopMonitor(&status);
  EXPECT_EQ(Slurp(root_ + "/out").substr(0, 2), "x\n");
}

TEST_F(LaunchTest, FailuresBeforeTheStart) {
  LaunchStatus status;
  EXPECT_FALSE(Launch((root_ + "/missing").c_str(), LaunchOptions{}, &status));
  EXPECT_EQ(status.result, kLaunchNoExecutable);
  EXPECT_EQ(status.state, kStateNotStarted);
  // A folder with no Info.plist names no executable, which ends like a missing path. The status
  // can be used again because Launch resets result and state, and no monitor was started.
  fs::create_directories(root_ + "/Empty.app");
  EXPECT_FALSE(Launch((root_ + "/Empty.app").c_str(), LaunchOptions{}, &status));
  EXPECT_EQ(status.result, kLaunchNoExecutable);

  LaunchOptions options;
  options.elevationMode = kElevateAlways;
  // The 49 letters are one argument, and the loop adds 49 more after newlines: 50 in a single
  // entry, one above the limit. The count is refused before the elevation back end is asked, so
  // this needs no root.
  options.arguments = {std::string(49, 'a')};
  for (int i = 1; i < 50; ++i) options.arguments[0] += "\narg";
  LaunchStatus tooMany;
  EXPECT_FALSE(Launch(recorder_.c_str(), options, &tooMany));
  EXPECT_EQ(tooMany.result, kLaunchTooManyArguments);
}

// Cut at 1,023 characters, the long path would name the short one.
TEST_F(LaunchTest, APathLongerThanTheLimitIsRefusedNotCut) {
  std::string folder = root_;
  while (folder.size() < 900) folder += "/" + std::string(100, 'd');
  // Brings the path to exactly 1,023 characters. With the 21 characters of root_, nine parts of
  // 101 make a folder of 930; the slash and 92 letters fill the rest, well under the usual 255 for
  // one name.
  std::string shortPath = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
  WriteExecutable(shortPath, kRecorder);
  // This file exists as well, so its refusal comes from the length, 1,024, and not from a missing
  // file.
  std::string longPath = shortPath + "x";
  WriteExecutable(longPath, kRecorder);
  ASSERT_EQ(shortPath.size(), 1023u);
  LaunchOptions options;
  options.arguments = {root_ + "/out"};
  options.wait = true;
  LaunchStatus refused;
  EXPECT_FALSE(Launch(longPath.c_str(), options, &refused));
  EXPECT_EQ(refused.result, kLaunchNoExecutable);
  StopMonitor(&refused);
  // The short path would write the same output file, so its absence shows that a cut path was not
  // started. This check must come before the launch below, which does write it.
  EXPECT_FALSE(fs::exists(root_ + "/out"));
  LaunchStatus fits;
  EXPECT_TRUE(Launch(shortPath.c_str(), options, &fits));
  StopMonitor(&fits);
  EXPECT_TRUE(fs::exists(root_ + "/out"));
}

TEST_F(LaunchTest, FortyNineElevatedArgumentsProceed) {
  if (geteuid() != 0) GTEST_SKIP() << "without root this would ask for administrator rights";
  LaunchOptions options;
  options.elevationMode = kElevateAlways;
  options.arguments = {root_ + "/out"};
  for (int i = 1; i < 49; ++i) options.arguments.push_back("a" + std::to_string(i));
  options.wait = true;
  LaunchStatus status;
  ASSERT_TRUE(Launch(recorder_.c_str(), options, &status));
  StopMonitor(&status);
  EXPECT_EQ(status.result, kLaunchOk);
}

TEST_F(LaunchTest, TheMonitorEndsOnItsTimeoutAndWhenStopped) {
  std::string sleeper = root_ + "/sleeper.sh";
  // With exec the sleep takes over the script's process, so the kill at the end reaches it by the
  // process id Launch gave.
  WriteExecutable(sleeper, "#!/bin/sh\nexec sleep 30\n");
  static std::atomic<int> calls{0};
  calls = 0;
  LaunchOptions options;
  // Nanoseconds, so 50 ms. The monitor looks at the clock between waits of up to 100 ms, so the
  // timeout is noticed after about 100 ms.
  options.timeout = 50 * 1000 * 1000;
  options.exitCallback = [](void*) { ++calls; };
  LaunchStatus timed;
  ASSERT_TRUE(Launch(sleeper.c_str(), options, &timed));
  // Waits up to 2 seconds for the timeout; calling StopMonitor at once could set kLaunchStopped
  // first.
  for (int i = 0; i < 400 && timed.result != kLaunchTimedOut; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(timed.result, kLaunchTimedOut);
  StopMonitor(&timed);

  options.timeout = 0;
  LaunchStatus stopped;
  ASSERT_TRUE(Launch(sleeper.c_str(), options, &stopped));
  StopMonitor(&stopped);
  EXPECT_EQ(stopped.result, kLaunchStopped);
  EXPECT_EQ(stopped.state, kStateRunning);
  EXPECT_EQ(calls, 0) << "no exit callback for a stopped monitor";
  // Neither a timeout nor a stop ends the program, so the test ends both itself.
  kill(timed.processId, SIGKILL);
  kill(stopped.processId, SIGKILL);
}

TEST_F(LaunchTest, TheWrappersGiveTheProcessId) {
  int32_t pid = -1;
  std::string text = root_ + "/out\nalpha\nbeta";
  ASSERT_TRUE(LaunchWithArgumentText(recorder_.c_str(), text.c_str(), nullptr, nullptr, false, &pid, true));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(Slurp(root_ + "/out").substr(0, 11), "alpha\nbeta\n");
  // Holds arguments alone, without a program name in front: the first is the output file, filled
  // in once its string exists.
  const char* argv[] = {nullptr, "gamma"};
  std::string out = root_ + "/out2";
  argv[0] = out.c_str();
  ASSERT_TRUE(LaunchWithArgv(recorder_.c_str(), 2, argv, nullptr, nullptr, false, &pid, true));
  EXPECT_EQ(Slurp(out).substr(0, 6), "gamma\n");
}

TEST_F(LaunchTest, ASignatureRequiredLaunchStartsOnlyTheCheckedFile) {
  peers::TestAuthority ca(root_, "Maker");
  auto signer = ca.IssueSigner("signer", "Corvanta Entertainment, Inc.");
  System::CodeSignatureSettings settings;
  settings.trustAnchorFile = ca.CertificateFile();
  System::SetCodeSignatureSettings(settings);

  auto makeBundle = [&](const std::string& name) {
    std::string bundle = root_ + "/" + name + ".app";
    WriteExecutable(bundle + "/Contents/MacOS/Rec", kRecorder);
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>Rec</string></dict></plist>";
    return bundle;
  };
  std::string good = makeBundle("Good"), tampered = makeBundle("Tampered"), plain = makeBundle("Plain");
  ASSERT_TRUE(peers::SignBundle(good, signer));
  ASSERT_TRUE(peers::SignBundle(tampered, signer));
  // Replaced after signing, so the bundle has a signature that no longer fits its program. Were it
  // started, it would write the output file that the loop looks for.
  WriteExecutable(tampered + "/Contents/MacOS/Rec", "#!/bin/sh\necho evil > \"$1\"\n");

  struct Case {
    std::string bundle;
    bool starts;
    int32_t code;
  };
  const Case cases[] = {{good, true, System::kSignatureValid},
                        {tampered, false, System::kSignatureInvalid},
                        {plain, false, System::kSignatureUnsigned}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    std::string out = c.bundle + ".out";
    System::CodeSignatureResult result;
    LaunchOptions options;
    options.arguments = {out, "ok"};
    options.requireSignature = true;
    options.signatureResult = &result;
    options.wait = true;
    LaunchStatus status;
    EXPECT_EQ(Launch(c.bundle.c_str(), options, &status), c.starts);
    StopMonitor(&status);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(fs::exists(out), c.starts);
    if (!c.starts) {
      EXPECT_EQ(status.result, kLaunchFailed);
    }
  }
  System::SetCodeSignatureSettings(System::CodeSignatureSettings{});
}

// What a launch answered, carried out of the process that made it.
struct Answer {
  bool launched = false;
  int32_t result = -1;
  int32_t signature = -1;
  int32_t exitStatus = -1;
};

// Elevation is asked of the back end only by a user without administrator rights: as root the
// launch runs in a child that has given them up.
Answer LaunchUnprivileged(const std::string& path, const LaunchOptions& given) {
  auto launch = [&] {
    Answer a;
    System::CodeSignatureResult signature;
    LaunchOptions options = given;
    // The caller's pointer would be written in the child alone, so the code is taken from a local
    // and sent back in the Answer.
    options.signatureResult = &signature;
    LaunchStatus status;
    a.launched = Launch(path.c_str(), options, &status);
    StopMonitor(&status);
    a.result = status.result;
    a.signature = signature.code;
    a.exitStatus = status.exitStatus;
    return a;
  };
  if (geteuid() != 0) return launch();
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Answer a = launch();
    // Ends the child without running exit handlers inherited from the test program. A child that
    // fails earlier sends nothing, and the parent then returns the default Answer.
    _exit(write(out[1], &a, sizeof a) == sizeof a ? 0 : 3);
  }
  // While the parent holds the write end, the read would not return for a child that ended without
  // an answer.
  close(out[1]);
  Answer a;
  if (read(out[0], &a, sizeof a) != sizeof a) a = Answer{};
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return a;
}

// The helper as a system installs it: in a folder root alone can change, with
// the anchors and the organisation it checks programs against beside it.
class ElevatedLaunchTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    chmod(root_.c_str(), 0777);  // the unprivileged launcher and its program read and write here
    ca_ = std::make_unique<peers::TestAuthority>(root_, "Maker");
    signer_ = ca_->IssueSigner("signer", "Corvanta Entertainment, Inc.");
    System::CodeSignatureSettings settings;
    settings.trustAnchorFile = ca_->CertificateFile();
    System::SetCodeSignatureSettings(settings);
    chmod(ca_->CertificateFile().c_str(), 0644);
    // A second folder, since root_ is open to all for writing and the helper must lie where root
    // alone can change things.
    char tmpl[] = "/tmp/qh-helper-XXXXXX";
    system_ = mkdtemp(tmpl);
    chmod(system_.c_str(), 0755);
    InstallHelper(system_, ca_->CertificateFile());
  }
  void TearDown() override {
    platform::elevation::SetBackend(nullptr);
    platform::elevation::SetHelperPath("");
    System::SetCodeSignatureSettings(System::CodeSignatureSettings{});
    fs::remove_all(system_);
    LaunchTest::TearDown();
  }
  // The helper looks for the two files next to its own executable, so the copy and its settings go
  // into one folder. This also makes the copy the helper that later launches use, in place of one
  // installed before.
  void InstallHelper(const std::string& folder, const std::string& anchors) {
    fs::copy_file(QH_BINARY_DIR "/bin/elevated-launch", folder + "/elevated-launch");
    fs::copy_file(anchors, folder + "/" + platform::elevation::kRootAnchorFile);
    std::ofstream(folder + "/" + platform::elevation::kRootOrganizationFile) << "Corvanta Entertainment, Inc.\n";
    for (const auto& entry : fs::directory_iterator(folder))
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    platform::elevation::SetHelperPath(folder + "/elevated-launch");
  }
  // A launcher that runs the helper after `before` (a shell line), as pkexec would once authorised.
  void UseLauncher(const std::string& before) {
    std::string launcher = root_ + "/launcher.sh";
    // The line before may end the script, as exit 126 does; then the helper never runs and sends
    // no report. Otherwise exec passes on the process and its standard input, which is the report
    // channel.
    WriteExecutable(launcher, "#!/bin/sh\n" + before + "\nexec \"$@\"\n");
    platform::elevation::SetBackend(
        std::make_unique<platform::elevation::HelperBackend>(std::vector<std::string>{launcher}));
  }
  std::string SignedBundle(const std::string& name, const std::string& program) {
    std::string bundle = root_ + "/" + name + ".app";
    WriteExecutable(bundle + "/Contents/MacOS/Rec", program);
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>Rec</string></dict></plist>";
    EXPECT_TRUE(peers::SignBundle(bundle, signer_));
    // Readable by the unprivileged launcher too (the signing tool writes its files for its user alone).
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    return bundle;
  }
  LaunchOptions Elevated(const std::string& out) {
    LaunchOptions options;
    options.elevationMode = kElevateAlways;
    options.arguments = {out, "ok"};
    // Makes the launching process check the bundle as well, so the signature code holds its
    // verdict unless the helper reports a failed check of its own.
    options.requireSignature = true;
    options.wait = true;
    return options;
  }
  std::unique_ptr<peers::TestAuthority> ca_;
  peers::TestAuthority::Leaf signer_;
  std::string system_;
};

TEST_F(ElevatedLaunchTest, TheHelperStartsTheCheckedProgram) {
  UseLauncher("");
  std::string bundle = SignedBundle("Good", kRecorder);
  Answer a = LaunchUnprivileged(bundle, Elevated(root_ + "/out"));
  EXPECT_TRUE(a.launched);
  EXPECT_EQ(a.result, kLaunchOk);
  EXPECT_EQ(a.signature, System::kSignatureValid);
  EXPECT_EQ(Slurp(root_ + "/out").substr(0, 3), "ok\n");
}

// The back end starts the helper with an environment of its own, as pkexec
// does, and the program gets that and nothing of the caller's session: a
// display, a home or settings of the user's would decide what a program run
// as root loads.
TEST_F(ElevatedLaunchTest, TheProgramGetsNothingOfTheCallersSession) {
  // This exec replaces the shell, so the launcher's last line is not reached; the helper starts
  // with PATH alone.
  UseLauncher("exec env -i PATH=/usr/bin:/bin \"$@\"");
  std::string bundle = SignedBundle("Env",
                                    "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$DISPLAY\" \"$HOME\" \"$XDG_CONFIG_HOME\" "
                                    "\"$XAUTHORITY\" > \"$1\"\n");
  const char* kept[][2] = {
      {"DISPLAY", ":77"}, {"HOME", "/home/someone"}, {"XDG_CONFIG_HOME", "/home/someone/c"}, {"XAUTHORITY", "/x"}};
  // The variables belong to the whole test process, so they are put back; nullopt marks one that
  // was not set, which setting an empty value would not restore.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (auto& [name, value] : kept) {
    const char* before = getenv(name);
    saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    setenv(name, value, 1);
  }
  Answer a = LaunchUnprivileged(bundle, Elevated(root_ + "/out"));
  for (auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  EXPECT_TRUE(a.launched);
  EXPECT_EQ(Slurp(root_ + "/out"), "|||\n");
}

// The anchors a program started with administrator rights is checked under
// are the helper's own: a caller that trusts another authority, whose signer
// signed the bundle, does not make the helper trust it.
TEST_F(ElevatedLaunchTest, TheHelperChecksUnderItsOwnAnchorsNotTheCallers) {
  UseLauncher("");
  peers::TestAuthority other(root_, "Other");
  // The organisation is the same as the helper's, so the authority is the difference that has to
  // make the check fail.
  signer_ = other.IssueSigner("other", "Corvanta Entertainment, Inc.");
  std::string bundle = SignedBundle("Foreign", kRecorder);
  System::CodeSignatureSettings settings;
  settings.trustAnchorFile = other.CertificateFile();
  chmod(other.CertificateFile().c_str(), 0644);
  // The caller now trusts the other authority, so its own check lets the bundle pass and the
  // refusal must come from the helper.
  System::SetCodeSignatureSettings(settings);
  Answer a = LaunchUnprivileged(bundle, Elevated(root_ + "/out"));
  EXPECT_FALSE(a.launched);
  EXPECT_EQ(a.result, kLaunchFailed);
  EXPECT_NE(a.signature, System::kSignatureValid);
  EXPECT_FALSE(fs::exists(root_ + "/out"));
}

// A helper in a folder its user may change is never started: what runs with
// administrator rights must be what root alone can change.
TEST_F(ElevatedLaunchTest, AHelperTheUserCanChangeIsNeverStarted) {
  UseLauncher("");
  const std::string users = root_ + "/users-helper";
  fs::create_directories(users);
  InstallHelper(users, ca_->CertificateFile());
  // What the user put in the helper's place.
  WriteExecutable(users + "/elevated-launch", "#!/bin/sh\necho ran > " + root_ + "/helper-ran\n");
  // The file in the folder was written by the test, but whoever owns the folder can replace it, so
  // the folder's owner has to count too.
  chown(users.c_str(), 65534, 65534);
  std::string bundle = SignedBundle("Good", kRecorder);
  Answer a = LaunchUnprivileged(bundle, Elevated(root_ + "/out"));
  EXPECT_FALSE(a.launched);
  EXPECT_EQ(a.result, kLaunchFailed);
  EXPECT_FALSE(fs::exists(root_ + "/helper-ran"));
  EXPECT_FALSE(fs::exists(root_ + "/out"));
}

TEST_F(ElevatedLaunchTest, AProgramSwappedAfterTheCheckIsNeverStarted) {
  std::string bundle = SignedBundle("Swapped", kRecorder);
  std::string evil = root_ + "/evil.sh";
  WriteExecutable(evil, "#!/bin/sh\necho evil > \"$1\"\n");
  chmod((bundle + "/Contents/MacOS/Rec").c_str(), 0777);  // the one who swaps it may write it
  // Runs between the two checks: the caller has already accepted the bundle, and the helper opens
  // and checks it after the copy. The kSignatureInvalid expected below is therefore the helper's,
  // written over the caller's result.
  UseLauncher("cp " + evil + " " + bundle + "/Contents/MacOS/Rec");
  Answer a = LaunchUnprivileged(bundle, Elevated(root_ + "/out"));
  EXPECT_FALSE(a.launched);
  EXPECT_EQ(a.result, kLaunchFailed);
  EXPECT_EQ(a.signature, System::kSignatureInvalid);
  EXPECT_FALSE(fs::exists(root_ + "/out"));
}

TEST_F(ElevatedLaunchTest, ARefusalFailsTheLaunchAndTheProgramsOwnExitStatusIsNotOne) {
  std::string exits126 = SignedBundle("Exits126", "#!/bin/sh\nexit 126\n");
  std::string exits127 = SignedBundle("Exits127", "#!/bin/sh\nexit 127\n");
  std::string recorder = SignedBundle("Rec", kRecorder);
  // The same numbers appear on both sides: 126 from the launcher, with no word from the helper, is
  // a refusal, while 126 from the started program is its own exit status. That is kept as waitpid
  // gives it, so 126 << 8, or 32256.
  struct Case {
    const char* name;
    std::string launcherLine;
    std::string bundle;
    bool launched;
    int32_t result;
    int32_t exitStatus;
  } cases[] = {
      {"the user dismisses the request", "exit 126", recorder, false, kLaunchDenied, -1},
      {"the user is not authorised", "exit 127", recorder, false, kLaunchDenied, -1},
      {"the launcher fails otherwise", "exit 1", recorder, false, kLaunchFailed, -1},
      {"granted, the program itself exits 126", "", exits126, true, kLaunchOk, 126 << 8},
      {"granted, the program itself exits 127", "", exits127, true, kLaunchOk, 127 << 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseLauncher(c.launcherLine);
    fs::remove(root_ + "/out");
    Answer a = LaunchUnprivileged(c.bundle, Elevated(root_ + "/out"));
    EXPECT_EQ(a.launched, c.launched);
    EXPECT_EQ(a.result, c.result);
    if (c.launched) {
      EXPECT_EQ(a.exitStatus, c.exitStatus);
    }
    // Holds in all five rows: in three the program is never started, and the two that are started
    // write no file.
    EXPECT_FALSE(fs::exists(root_ + "/out"));
  }
}

}  // namespace
}  // namespace Corvanta::Process
