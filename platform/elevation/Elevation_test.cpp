/*
 * Tests the elevation back ends, the helper's argument format and file checks, and the change from
 * root to the invoking user. The installed back end and PKEXEC_UID belong to the whole process, so
 * tests that replace them put the earlier value back. The change of user cannot be undone, so it
 * happens in a forked child that reports through a pipe. Two tests need root and skip themselves
 * without it.
 */
#include "platform/elevation/Elevation.h"
#include "platform/elevation/LaunchHelper.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace platform::elevation {
namespace {

// Starts nothing: keeps a copy of each request and gives the fixed answer, leaving child and error
// untouched.
class RecordingBackend : public ElevationBackend {
 public:
  explicit RecordingBackend(ElevationResult answer) : answer_(answer) {}
  ElevationResult Run(const ElevationRequest& request, launch::SpawnedChild*, int*) override {
    requests.push_back(request);
    return answer_;
  }
  std::string UnavailableReason() const override { return {}; }
  bool DeniedBy(int) const override { return false; }
  std::vector<ElevationRequest> requests;

 private:
  ElevationResult answer_;
};

TEST(ElevationTest, AnInstalledBackendReceivesTheRequest) {
  auto recorder = std::make_unique<RecordingBackend>(ElevationResult::kDenied);
  // Taken before the move, because SetBackend takes over ownership. It stays valid until the last
  // line of the test swaps the recorder out and so destroys it.
  RecordingBackend* seen = recorder.get();
  auto previous = SetBackend(std::move(recorder));
  ElevationRequest r;
  r.command.task = HelperTask::kMakeFolders;
  r.command.arguments = {"/opt/Quillhaven"};
  launch::SpawnedChild child;
  // A null error pointer will do here, as the recorder ignores it.
  EXPECT_EQ(Backend().Run(r, &child, nullptr), ElevationResult::kDenied);
  ASSERT_EQ(seen->requests.size(), 1u);
  EXPECT_EQ(seen->requests[0].command.task, HelperTask::kMakeFolders);
  EXPECT_EQ(seen->requests[0].command.arguments, r.command.arguments);
  SetBackend(std::move(previous));
}

// Puts a program name in front, as a real argv has, and so changes the caller's vector. The result
// points into those strings: args must outlive it and stay unchanged while it is used.
std::vector<const char*> Argv(std::vector<std::string>& args) {
  args.insert(args.begin(), "/helper");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return argv;
}

// What the helper is asked for is all it is given: a program with its bundle
// (always checked, under anchors of its own), or folders. No anchors, no
// organisation and no environment of the caller's reach it.
TEST(LaunchHelperTest, ArgumentsReadBackAsTheCommand) {
  HelperCommand run;
  run.executable = "/b/X.app/Contents/MacOS/X";
  run.signedBundle = "/b/X.app";
  // An empty argument, one that looks like an option and one with a space must each come back as a
  // single, unchanged argument.
  run.arguments = {"", "--a=1", "b c"};
  std::vector<std::string> args = HelperArguments(run);
  std::vector<const char*> argv = Argv(args);
  HelperCommand back;
  ASSERT_TRUE(ParseHelperArguments(static_cast<int>(argv.size()), argv.data(), &back));
  EXPECT_EQ(back.task, HelperTask::kRun);
  EXPECT_EQ(back.executable, run.executable);
  EXPECT_EQ(back.signedBundle, run.signedBundle);
  EXPECT_EQ(back.arguments, run.arguments);

  HelperCommand folders;
  folders.task = HelperTask::kMakeFolders;
  folders.arguments = {"/opt/Quillhaven", "/opt/Other"};
  // The new strings leave the pointers in argv dangling, so argv is rebuilt before it is parsed
  // again.
  args = HelperArguments(folders);
  argv = Argv(args);
  // back still holds the run command's three arguments, so this also shows that parsing replaces
  // them instead of adding to them.
  ASSERT_TRUE(ParseHelperArguments(static_cast<int>(argv.size()), argv.data(), &back));
  EXPECT_EQ(back.task, HelperTask::kMakeFolders);
  EXPECT_EQ(back.arguments, folders.arguments);

  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case refused[] = {
      {"nothing", {}},
      {"an unknown task", {"chown", "/x"}},
      {"a relative program", {"run", "relative/X", "/b/X.app"}},
      {"a program without its bundle", {"run", "/b/X.app/Contents/MacOS/X", ""}},
      {"no folders", {"folders"}},
      {"too many folders", std::vector<std::string>(kMaxFolders + 2, "/opt/x")},
  };
  // Taken by copy, since the cases are const and both the line below and Argv change the
  // arguments.
  for (Case c : refused) {
    SCOPED_TRACE(c.what);
    // The first entry becomes the task word, which leaves kMaxFolders + 1 folders, just one too
    // many. Were the limit 8, the vector would hold 10 entries and 9 folders.
    if (std::string(c.what) == "too many folders") c.args[0] = "folders";
    std::vector<const char*> bad = Argv(c.args);
    EXPECT_FALSE(ParseHelperArguments(static_cast<int>(bad.size()), bad.data(), &back));
  }
}

// The helper runs with administrator rights only from where root alone can
// change it: not from a folder that someone else may write, not behind a link.
TEST(LaunchHelperTest, OnlyAFileRootAloneCanChangeIsTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "the trusted places are root's";
  // An array and not a literal, because mkdtemp writes the final name over the X's.
  char pattern[] = "/tmp/qh-trust-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  // mkdtemp makes the folder with mode 0700; this gives it the ordinary mode of a folder others
  // can enter.
  chmod(root.c_str(), 0755);
  // The mode is set by chmod after the file exists, so the umask cannot take bits away from it.
  auto file = [](const std::string& path, mode_t mode) {
    std::ofstream(path) << "x";
    chmod(path.c_str(), mode);
  };
  mkdir((root + "/ok").c_str(), 0755);
  file(root + "/ok/helper", 0755);
  mkdir((root + "/shared").c_str(), 0755);
  file(root + "/shared/helper", 0755);
  // Set apart from mkdir, whose mode the umask would cut down. The helper inside is itself 0755,
  // so only its folder can be the ground for refusal.
  chmod((root + "/shared").c_str(), 0777);
  mkdir((root + "/sticky").c_str(), 0755);
  file(root + "/sticky/helper", 0755);
  // Anyone may add files to a sticky folder, but only the owner of a file, the folder's owner or
  // root may rename or remove it. Root's helper therefore cannot be swapped, and the case expects
  // trust.
  chmod((root + "/sticky").c_str(), 01777);
  // The reverse of the shared folder: the folder is fine, but the file's mode 0757 lets others
  // write it.
  file(root + "/ok/writable", 0757);
  mkdir((root + "/users").c_str(), 0755);
  file(root + "/users/helper", 0755);
  // The helper stays root's; only its folder changes hands, and a folder's owner could replace
  // what is in it.
  chown((root + "/users").c_str(), 65534, 65534);
  // Leads to the very folder that passes as /ok, so the link alone makes the difference.
  symlink((root + "/ok").c_str(), (root + "/link").c_str());
  struct Case {
    std::string path;
    bool trusted;
    const char* why;
  };
  const Case cases[] = {
      {root + "/ok/helper", true, ""},
      {root + "/sticky/helper", true, ""},
      {root + "/shared/helper", false, "may be written by others"},
      {root + "/ok/writable", false, "may be written by others"},
      {root + "/users/helper", false, "is not root's"},
      {root + "/link/helper", false, "behind a link"},
      {root + "/ok", false, "is not a file"},
      {root + "/ok/missing", false, "cannot be examined"},
      {"relative/helper", false, "no absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_EQ(WritableByRootAlone(c.path, &why), c.trusted);
    // Only a fragment is looked for, so the message may name the path or add other words around
    // it.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // The same rule must reach HelperProblem, which back ends ask before they start the helper:
  // first with a refused path, then with a good one.
  SetHelperPath(root + "/users/helper");
  EXPECT_NE(HelperProblem().find("is not root's"), std::string::npos) << HelperProblem();
  SetHelperPath(root + "/ok/helper");
  EXPECT_EQ(HelperProblem(), "");
  SetHelperPath("");
  std::filesystem::remove_all(root);
}

TEST(ElevationTest, PkexecRefusalsAreToldApartFromTheProgramsOwnExit) {
  PkexecBackend backend;
  auto status = [](int code) { return code << 8; };  // a wait status for exit(code)
  EXPECT_TRUE(backend.DeniedBy(status(126)));
  EXPECT_TRUE(backend.DeniedBy(status(127)));
  EXPECT_FALSE(backend.DeniedBy(status(0)));
  EXPECT_FALSE(backend.DeniedBy(status(1)));
  // As a raw wait status a bare signal number means the child was killed by that signal, so there
  // is no exit code to read. An exit with 126 would be 126 << 8, or 32256.
  EXPECT_FALSE(backend.DeniedBy(SIGTERM));
}

TEST(ElevationTest, InvokingUidOnlyFromTheHelperAndOnlyWhenElevated) {
  const char* saved = getenv("PKEXEC_UID");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  setenv("PKEXEC_UID", "1000", 1);
  // Holds for either kind of run: root gets the number, anyone else -1 although the variable is
  // set.
  EXPECT_EQ(InvokingUid(), geteuid() == 0 ? 1000 : -1);
  // "12x" shows that the whole text must be a number, and "-1" that a negative one is refused.
  for (const char* bad : {"", "abc", "-1", "12x"}) {
    setenv("PKEXEC_UID", bad, 1);
    EXPECT_EQ(InvokingUid(), -1) << bad;
  }
  unsetenv("PKEXEC_UID");
  EXPECT_EQ(InvokingUid(), -1);
  if (saved) setenv("PKEXEC_UID", keep.c_str(), 1);
}

// What a child that ran BecomeInvokingUser as root with this environment
// reports of itself: its result, ids, groups and HOME, USER and LOGNAME.
std::string DemotedChild(const std::vector<std::pair<std::string, std::string>>& environment) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  // Giving up root is final, so a child does it and the test process keeps its rights for the next
  // case.
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::string error;
    const Demotion result = BecomeInvokingUser(&error);
    // Room for eight groups; with more, getgroups returns -1 and the report lists none.
    gid_t groups[8];
    const int count = getgroups(8, groups);
    std::string report = std::to_string(static_cast<int>(result)) + " uid=" + std::to_string(getuid()) + "," +
                         std::to_string(geteuid()) + " gid=" + std::to_string(getgid()) + "," +
                         std::to_string(getegid()) + " groups=";
    for (int i = 0; i < count; ++i) report += std::to_string(groups[i]) + ";";
    // Tried only after the ids are in the report, since a success would change them.
    report += std::string(" root=") + (setuid(0) == 0 ? "back" : "gone");
    for (const char* name : {"HOME", "USER", "LOGNAME"}) {
      const char* value = getenv(name);
      report += std::string(" ") + name + "=" + (value ? value : "(unset)");
    }
    report += " " + error;
    (void)!write(fds[1], report.data(), report.size());
    // Leaves at once, without running the exit handlers or flushing the stream buffers copied from
    // the test process.
    _exit(0);
  }
  // While the parent holds a write end of its own, read would never see the end of the pipe and
  // the loop would hang.
  close(fds[1]);
  std::string report;
  char buffer[256];
  // Reads to the end before waiting, so a child with a long report cannot block on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return report;
}

// A run with administrator rights on behalf of a user becomes that user for
// good; what pkexec leaves of root's session (its HOME, its name) becomes the
// user's, and what the user set stays.
TEST(BecomeInvokingUserTest, ARootRunForAUserIsThatUserForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // nobody: home /nonexistent, group nogroup (65534), no other groups.
  const std::string nobody =
      " uid=65534,65534 gid=65534,65534 groups=65534; root=gone HOME=/nonexistent USER=nobody LOGNAME=nobody ";
  // A report starts with the Demotion value, 1 being kDone. The second case mixes values: HOME and
  // USER are not root's and stay, while LOGNAME is and changes.
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string report;
  } cases[] = {
      {{{"PKEXEC_UID", "65534"}, {"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}}, "1" + nobody},
      {{{"PKEXEC_UID", "65534"}, {"HOME", "/srv/home"}, {"USER", "someone"}, {"LOGNAME", "root"}},
       "1 uid=65534,65534 gid=65534,65534 groups=65534; root=gone HOME=/srv/home USER=someone LOGNAME=nobody "},
      // Root's own run, and one for root, stay root's.
      {{{"PKEXEC_UID", ""}, {"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}}, ""},
      {{{"PKEXEC_UID", "0"}, {"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}}, ""},
  };
  for (const Case& c : cases) {
    const std::string report = DemotedChild(c.environment);
    if (c.report.empty()) {
      // The ten characters cover the result 0, kNotNeeded, and both user ids. The rest of root's
      // report, such as its groups, depends on the machine and is not compared.
      EXPECT_EQ(report.substr(0, 10), "0 uid=0,0 ") << report;
    } else {
      EXPECT_EQ(report, c.report);
    }
  }
}

}  // namespace
}  // namespace platform::elevation
