/*
 * Exercises starting, watching and listing processes with real system programs and the live /proc.
 * The spawn tests capture a child's output through a descriptor, read it to the end, close it and
 * then reap the child with ChildWatch. The bundle tests need no process: they use plain path
 * strings and small property lists written to a temporary folder.
 */
#include "platform/launch/ChildWatch.h"
#include "platform/launch/ProcessList.h"
#include "platform/launch/Spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace platform::launch {
namespace {

namespace fs = std::filesystem;

// Returns at end of file or on an error. On a pipe, the end comes only once every copy of the
// writing end is closed, so this also waits for the child to finish its output.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SpawnTest, RunsTheProgramWithItsArgumentsAndNoShell) {
  SpawnRequest r;
  r.executable = "/bin/echo";
  // A shell would expand "$HOME" and end the command at ";". Getting both back literally shows
  // that the arguments reach the program untouched.
  r.arguments = {"one two", "$HOME", ";", "three"};
  r.captureOutput = true;
  SpawnedChild child;
  ASSERT_EQ(Spawn(r, &child), 0);
  EXPECT_EQ(ReadAll(child.outputFd), "one two $HOME ; three\n");
  close(child.outputFd);
  ChildWatch watch(child.pid);
  ASSERT_TRUE(watch.Wait(-1));
  EXPECT_TRUE(WIFEXITED(watch.ExitStatus()));
  EXPECT_EQ(WEXITSTATUS(watch.ExitStatus()), 0);
}

TEST(SpawnTest, TheProgramStartsWithNoSignalBlocked) {
  sigset_t abort, previous;
  sigemptyset(&abort);
  sigaddset(&abort, SIGABRT);
  // A blocked signal stays blocked across exec, so the calling thread blocks one on purpose. If
  // the child inherited it, SIGABRT, number 6, would show as bit 5 and the mask would end in 20
  // instead of 00.
  pthread_sigmask(SIG_BLOCK, &abort, &previous);
  SpawnRequest r;
  r.executable = "/bin/grep";
  r.arguments = {"^SigBlk:", "/proc/self/status"};
  r.captureOutput = true;
  SpawnedChild child;
  int result = Spawn(r, &child);
  // Restored before the first assertion, which could leave the test early and keep the signal
  // blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(ReadAll(child.outputFd), "SigBlk:\t0000000000000000\n");
  close(child.outputFd);
  ChildWatch watch(child.pid);
  ASSERT_TRUE(watch.Wait(-1));
}

TEST(SpawnTest, ReportsAFailedExecAsItsErrno) {
  SpawnRequest r;
  r.executable = "/nonexistent/program";
  SpawnedChild child;
  EXPECT_EQ(Spawn(r, &child), ENOENT);
  EXPECT_EQ(child.pid, -1);
}

TEST(SpawnTest, RunsAnOpenedExecutableInItsWorkingDirectory) {
  char tmpl[] = "/tmp/qh-spawn-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int fd = open("/bin/pwd", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SpawnRequest r;
  // The name alone is no path to the program; the open descriptor says what to run.
  r.executable = "pwd";
  r.executableFd = fd;
  r.workingDirectory = dir;
  r.environment = {"QH_MARK=1"};
  r.captureOutput = true;
  SpawnedChild child;
  ASSERT_EQ(Spawn(r, &child), 0);
  // The child has been started by now, so the test's own descriptor is no longer needed.
  close(fd);
  EXPECT_EQ(ReadAll(child.outputFd), dir + "\n");
  close(child.outputFd);
  ChildWatch watch(child.pid);
  EXPECT_TRUE(watch.Wait(-1));
  fs::remove_all(dir);
}

TEST(ChildWatchTest, TimesOutWhileRunningAndSeesTheSignalThatEndedIt) {
  SpawnRequest r;
  r.executable = "/bin/sleep";
  r.arguments = {"30"};
  SpawnedChild child;
  ASSERT_EQ(Spawn(r, &child), 0);
  ChildWatch watch(child.pid);
  ASSERT_TRUE(watch.Valid());
  // The child sleeps for 30 seconds, so 20 milliseconds must run out, and a timeout must not count
  // as an end.
  EXPECT_FALSE(watch.Wait(20));
  EXPECT_TRUE(watch.Running());
  EXPECT_TRUE(watch.Terminate());
  ASSERT_TRUE(watch.Wait(5000));
  EXPECT_TRUE(WIFSIGNALED(watch.ExitStatus()));
  EXPECT_EQ(WTERMSIG(watch.ExitStatus()), SIGTERM);
  // The child has been reaped, so there is nothing left to signal.
  EXPECT_FALSE(watch.Terminate());
}

TEST(ProcessListTest, FindsThisProcess) {
  auto self = GetProcessInfo(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->uid, getuid());
  EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe").string());
  // Seconds since boot alone would fall far below this bound, so it shows that the boot time was
  // added.
  EXPECT_GT(self->startUnixSeconds, 1500000000);
  bool found = false;
  for (const auto& p : ListProcesses()) found |= p.pid == getpid();
  EXPECT_TRUE(found);
  EXPECT_FALSE(GetProcessInfo(-5).has_value());
}

TEST(ProcessListTest, BundleOfAnExecutable) {
  // The nearest bundle wins when they are nested. A folder named just ".app" is none, and neither
  // is a path that itself ends in ".app" with nothing below it.
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app"},
      {"/a/Outer.app/Contents/Inner.app/Contents/MacOS/x", "/a/Outer.app/Contents/Inner.app"},
      {"/usr/bin/tool", ""},
      {"/x/.app/bin", ""},
      {"/x/Tool.app", ""},
      {"", ""},
  };
  for (const auto& [exe, bundle] : cases) EXPECT_EQ(BundleOf(exe), bundle) << exe;
}

TEST(ProcessListTest, BundleExecutableComesFromInfoPlist) {
  char tmpl[] = "/tmp/qh-bundle-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto write = [&](const std::string& app, const std::string& plist) {
    fs::create_directories(dir + "/" + app + "/Contents");
    std::ofstream(dir + "/" + app + "/Contents/Info.plist") << plist;
    return dir + "/" + app;
  };
  // Stops right after the key, so each case supplies its own value and the closing tags.
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>";
  EXPECT_EQ(BundleExecutable(write("A.app", head + "<string>Agent</string></dict></plist>")),
            dir + "/A.app/Contents/MacOS/Agent");
  // A name holding "/" could lead out of Contents/MacOS, so no path is returned.
  EXPECT_EQ(BundleExecutable(write("B.app", head + "<string>../../x</string></dict></plist>")), "");
  EXPECT_EQ(BundleExecutable(write("C.app", head + "<integer>3</integer></dict></plist>")), "");
  EXPECT_EQ(BundleExecutable(write("D.app", "not a plist")), "");
  EXPECT_EQ(BundleExecutable(dir + "/missing.app"), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::launch
