/*
 * Starts the setup program, follows it through /proc and its log files, and acts on its windows as
 * a user would. RunSetup polls about ten times a second: each pass collects ended children, finds
 * the processes of the run by the path of their executable, reads new log lines, and from these
 * decides when to take a screenshot or close an error screen. The executable path matters because
 * the program respawns itself and starts others, which are not children of this process. Windows
 * are found, focused and clicked through xdotool, and the pictures come from GDK. PressKey, Click
 * and StopProcesses can also be used on their own with a list of pids.
 */
#include "peers/demo/DemoRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "peers/demo/DemoFiles.h"

// Handed on to the helper tools, which need this process's display settings; the setup program
// gets only the environment listed in its options.
extern char** environ;

namespace peers::demo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The slash test keeps /a/bc from counting as below /a/b. The folder itself is not below itself,
// and nothing is below an empty folder name.
bool Below(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string Executable(pid_t pid) {
  char buffer[4096];
  // readlink writes no terminating zero, so one byte is kept free for it.
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  std::string path = buffer;
  // Linux adds this to the link once the file has been removed or replaced while its program runs.
  // Without the cut, "/a/Agent (deleted)" would not match the installed path /a/Agent.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

bool IsZombie(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name in parentheses, and that name may itself hold a
  // parenthesis, so the last one is looked for: in "7 (a) b) Z 1" the Z stands two characters
  // after it. A process that is gone reads as empty and is no zombie.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Collects each child that has ended, not just the watched one; -1 watches none. A status taken
// here is gone for any later waitpid, so the copies' statuses must be collected before this is
// called.
void ReapChildren(pid_t watched, int* status, bool* signalled = nullptr) {
  int s = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &s, WNOHANG)) > 0) {
    if (pid == watched && status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    if (pid == watched && signalled) *signalled = WIFSIGNALED(s);
  }
}

// The program's exit status of a run through xdotool, 0 when it succeeded.
int Run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers lead into the caller's strings, which outlive the call; the casts serve the
  // signature of posix_spawnp, which does not write to them.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a tool that could not be started or that a signal ended, so it differs from each
  // real exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's standard output, for a tool that prints one answer.
std::string Output(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these in order: its output goes to the pipe first, then it closes the
  // reading end it has no use for.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent has closed its writing end by now. If it still held it, the read loop would wait
  // forever, since the pipe reports its end once no writer is left.
  std::string out;
  if (rc == 0) {
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return out;
}

// A process that sits in waitpid (a first copy waiting for the copy it
// respawned) runs no main loop: a window of it would not answer.
bool Answers(pid_t pid) {
  // Linux names here the kernel function a process sleeps in. When this cannot be read the text is
  // empty, and a process that is no zombie counts as answering.
  const std::string wchan = ReadFile("/proc/" + std::to_string(pid) + "/wchan");
  return !IsZombie(pid) && wchan != "do_wait" && wchan.find("wait4") == std::string::npos;
}

// Ties a window to its process, so that Answers can be asked about its owner. The position is in
// screen coordinates, as Screenshot needs it.
struct Window {
  std::string id;
  pid_t pid = -1;
  int rect[4] = {0, 0, 0, 0};  // x, y, width, height
};

// Every mapped window of the processes that has a size.
std::vector<Window> MappedWindows(const std::vector<pid_t>& pids) {
  std::vector<Window> out;
  for (pid_t pid : pids) {
    std::istringstream ids(Output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
    for (std::string id; ids >> id;) {
      std::map<std::string, int> values;
      std::istringstream lines(Output({"xdotool", "getwindowgeometry", "--shell", id}));
      for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // The tool prints lines such as WIDTH=640, which become entries of the map.
        if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
      }
      // A key that was not printed reads as 0. A window that closed between the search and this
      // query therefore drops out here.
      if (values["WIDTH"] <= 0 || values["HEIGHT"] <= 0) continue;
      Window w;
      w.id = id;
      w.pid = pid;
      w.rect[0] = values["X"], w.rect[1] = values["Y"], w.rect[2] = values["WIDTH"], w.rect[3] = values["HEIGHT"];
      out.push_back(w);
    }
  }
  return out;
}

// The window a user acts on: mapped, of a process that answers; false when none.
bool UsersWindow(const std::vector<pid_t>& pids, Window& found) {
  // The first match wins, in the order of the pids given; found is left untouched when there is
  // none.
  for (const Window& w : MappedWindows(pids)) {
    if (!Answers(w.pid)) continue;
    found = w;
    return true;
  }
  return false;
}

// What the display shows of the program's window, as a PNG.
bool Screenshot(const std::vector<pid_t>& pids, const std::string& path) {
  // GDK is initialised on the first call and the result kept, so without a display each later call
  // returns false at once.
  static const bool display = gdk_init_check(nullptr, nullptr);
  if (!display) return false;
  Window window;
  if (!UsersWindow(pids, window)) return false;
  const int* rect = window.rect;
  // Lets the server finish the requests already sent before the pixels are read.
  gdk_display_sync(gdk_display_get_default());
  // Reads the root window at the place of the program's window, so anything lying over it is in
  // the picture too.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), rect[0], rect[1], rect[2], rect[3]);
  if (!shot) return false;
  fs::create_directories(fs::path(path).parent_path());
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved;
}

// Which of the processes hold the file open: the process that writes a log.
std::vector<pid_t> Holding(const std::string& file, const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  if (file.empty()) return out;
  std::error_code error;
  // The links under /proc lead to resolved paths, so the name looked for has to be resolved as
  // well before the two can be equal.
  const fs::path wanted = fs::weakly_canonical(file, error);
  for (pid_t pid : pids) {
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
      std::error_code link;
      if (fs::read_symlink(it->path(), link) == wanted) {
        out.push_back(pid);
        // One open descriptor is enough; the process is listed once however often it has the file
        // open.
        break;
      }
    }
  }
  return out;
}

// The program's log files, oldest first.
std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && it->path().extension() == ".log") {
      found.emplace_back(it->last_write_time(error), it->path().string());
    }
  }
  // Sorts by time of last change and, for equal times, by path. RunSetup appends new text file by
  // file in this order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace

bool PressKey(const std::vector<pid_t>& pids, const std::string& key) {
  Window found;
  if (!UsersWindow(pids, found)) return false;
  const std::string& window = found.id;
  // The key press below names no window and goes to the one that has the focus. --sync waits until
  // the focus has really moved.
  if (Run({"xdotool", "windowfocus", "--sync", window}) != 0) return false;
  return Run({"xdotool", "key", "--clearmodifiers", key}) == 0;
}

bool Click(const std::vector<pid_t>& pids, int x, int y) {
  Window found;
  if (!UsersWindow(pids, found)) return false;
  const std::string& window = found.id;
  // With --window the coordinates count from the window's own corner, so a caller need not know
  // where it stands on the screen.
  return Run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

std::vector<std::pair<pid_t, std::string>> OtherProcesses() {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not wholly a number are no processes. This process and zombies are left
    // out; a process that ends before its link is read stays in the list with an empty path, which
    // is below no folder.
    if (pid <= 0 || *end || pid == ::getpid() || IsZombie(static_cast<pid_t>(pid))) continue;
    out.emplace_back(static_cast<pid_t>(pid), Executable(static_cast<pid_t>(pid)));
  }
  ::closedir(proc);
  return out;
}

std::vector<pid_t> ProcessesBelow(const std::string& folder) {
  std::vector<pid_t> out;
  for (const auto& [pid, exe] : OtherProcesses()) {
    if (Below(exe, folder)) out.push_back(pid);
  }
  return out;
}

// Asks with SIGTERM first and uses SIGKILL for what is left after graceMs. An empty list returns
// after one pass without waiting.
void StopProcesses(const std::vector<pid_t>& pids, int graceMs) {
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    // Ended children stay as zombies until collected. Processes that are not children cannot be
    // collected here, and signal 0 still reaches them as zombies, hence the separate test below.
    ReapChildren(-1, nullptr);
    bool alive = false;
    for (pid_t pid : pids) alive = alive || (::kill(pid, 0) == 0 && !IsZombie(pid));
    if (!alive) return;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ReapChildren(-1, nullptr);
}

// Runs one or more copies of the program until they and the processes they left in the run folders
// have ended, or the time limit is reached. The first copy gives exitStatus; the others go to
// otherStatuses. A copy that cannot be started is logged as a failure, and the copies already
// running are still followed.
RunResult RunSetup(const RunOptions& o, StepLog& log) {
  RunResult result;
  const auto start = Clock::now();
  fs::create_directories(fs::path(o.outputFile).parent_path());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Each copy opens this file for itself. O_APPEND makes every write go to the end, so copies
  // running together do not overwrite each other's output.
  posix_spawn_file_actions_addopen(&actions, 1, o.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Another user's run goes through setpriv, which becomes the program (same pid).
  std::vector<std::string> command;
  // A uid of 0 means no change of user. The path of setpriv is written in full because
  // posix_spawn, unlike posix_spawnp, does not search PATH.
  if (o.uid != 0) {
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(o.uid), "--regid=" + std::to_string(o.uid),
               "--clear-groups", "--"};
  }
  command.push_back(o.program);
  command.insert(command.end(), o.arguments.begin(), o.arguments.end());
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : o.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Copies started together are started back to back, as a user's double
  // click starts them: within a millisecond or two.
  std::vector<pid_t> copies;
  for (int copy = 0; copy < std::max(1, o.copies); ++copy) {
    pid_t started = -1;
    const int rc = posix_spawn(&started, argv[0], &actions, nullptr, argv.data(), envp.data());
    if (rc != 0) {
      // posix_spawn returns its error number instead of setting errno.
      log.Fail("cannot start " + o.program + ": " + std::strerror(rc));
      break;
    }
    copies.push_back(started);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (copies.empty()) return result;
  const pid_t pid = copies.front();
  std::string pids;
  for (pid_t p : copies) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
  log.Step(std::string(copies.size() > 1 ? "started copies of the setup program at once (pids "
                                         : "started the setup program (pid ") +
           pids + ")");
  std::map<pid_t, int> copyStatus;

  static const std::regex screenLine("Active screen changed: ([A-Za-z0-9_.-]+)");
  static const std::regex stateLine("UI State changed to: UISTATE_RUNNING_ERROR");
  // What each log file held before this run is not this run's.
  std::map<std::string, size_t> read;
  for (const std::string& file : LogFiles(o.logFolder)) read[file] = ReadFile(file).size();
  std::vector<std::string> pendingShots;
  Clock::time_point shotDue{}, closeDue{};
  bool exited = false, closing = false;
  std::string errorLog;  // the log of the process that shows the error screen
  const auto deadline = start + std::chrono::seconds(o.limitSeconds);
  for (;;) {
    int s = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &s, WNOHANG)) > 0;) {
      // Other children can be collected here too; their statuses say nothing about the copies.
      if (std::find(copies.begin(), copies.end(), ended) == copies.end()) continue;
      copyStatus[ended] = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
      result.crashed = result.crashed || WIFSIGNALED(s);
      if (ended == pid) result.exitStatus = copyStatus[ended];
    }
    exited = copyStatus.size() == copies.size();
    std::vector<pid_t> running;
    // Found by path and not by parent, which includes the respawned copy and the client that the
    // first copy does not wait for.
    for (const auto& [p, executable] : OtherProcesses()) {
      const std::string& exe = executable;
      if (std::none_of(o.runFolders.begin(), o.runFolders.end(),
                       [&exe](const std::string& f) { return Below(exe, f); }))
        continue;
      result.executables.insert(exe);
      // The Agent is recorded as having run but not waited for, so the run can end while it stays
      // alive.
      if (!Below(exe, o.agentFolder)) running.push_back(p);
    }
    // Both are needed: the first copy may have ended while its successor still works, and a copy
    // must have been collected before its status is known.
    if (exited && running.empty()) break;

    for (const std::string& file : LogFiles(o.logFolder)) {
      const std::string text = ReadFile(file);
      size_t& done = read[file];
      const size_t end = text.rfind('\n');
      // Only complete lines are taken. With 10 bytes read before, a text of 25 bytes and its last
      // newline at index 19, bytes 10 to 19 are used now and the last 5 wait for a later pass.
      // This keeps the patterns below from meeting half a line.
      if (end == std::string::npos || end + 1 <= done) continue;
      const std::string lines = text.substr(done, end + 1 - done);
      done = end + 1;
      result.log += lines;
      for (auto it = std::sregex_iterator(lines.begin(), lines.end(), screenLine); it != std::sregex_iterator(); ++it) {
        result.screens.push_back((*it)[1].str());
        pendingShots.push_back((*it)[1].str());
        log.Step("screen: " + (*it)[1].str());
        // Gives the window time to draw. Each further screen starts the wait anew.
        shotDue = Clock::now() + std::chrono::milliseconds(600);
      }
      if (!result.errorScreen && std::regex_search(lines, stateLine)) {
        result.errorScreen = true;
        errorLog = file;
        closeDue = Clock::now() + std::chrono::milliseconds(1500);
        log.Step("the program shows its error screen");
      }
    }
    if (!pendingShots.empty() && Clock::now() >= shotDue) {
      // When screens follow each other faster than the wait, the last one alone is pictured, as it
      // is the one still showing.
      const std::string name = pendingShots.back();
      // The number is the count of screens so far: the third, "done", with the prefix "a-" is
      // saved as a-3-done.png. A screen shown twice thus gets two files, and a screen passed over
      // leaves a gap.
      const std::string path =
          o.screensFolder + "/" + o.screenPrefix + std::to_string(result.screens.size()) + "-" + name + ".png";
      // What the user has on the screen: the program's one window, never a
      // second one of a copy that no longer answers.
      const std::vector<Window> mapped = MappedWindows(running);
      // Each copy started may have one window of its own, so a single run has a problem from the
      // second window on.
      if (mapped.size() > static_cast<size_t>(std::max(1, o.copies))) {
        std::string seen = "screen " + name + ": " + std::to_string(mapped.size()) + " windows mapped";
        for (const Window& w : mapped)
          seen += "; pid " + std::to_string(w.pid) + (Answers(w.pid) ? "" : " (not answering)") + " " +
                  std::to_string(w.rect[2]) + "x" + std::to_string(w.rect[3]) + " at " + std::to_string(w.rect[0]) +
                  "," + std::to_string(w.rect[1]);
        result.windowProblems.push_back(seen);
      }
      if (Screenshot(running, path)) log.Step("screenshot " + path);
      pendingShots.clear();
      // Called after the screenshot, so a key or click sent from here does not change what the
      // picture shows.
      if (o.onScreen) o.onScreen(name, running);
    }
    // Waiting for the pending picture keeps the error screen up until it has been saved; closing
    // makes sure the signal is sent once.
    if (result.errorScreen && !closing && Clock::now() >= closeDue && pendingShots.empty()) {
      closing = true;
      // The user closes the window that shows the error, the program ends as
      // it does on a quit; a copy started with it goes on.
      std::vector<pid_t> showing = Holding(errorLog, running);
      // If no process is found holding the log, all the running ones are asked to end.
      for (pid_t p : showing.empty() ? running : showing) ::kill(p, SIGTERM);
    }
    if (o.onPoll) o.onPoll();
    if (Clock::now() > deadline) {
      result.timedOut = true;
      log.Fail("the setup program did not finish within " + std::to_string(o.limitSeconds) + " s; stopping it");
      // The list leaves out the Agent's processes, so a run that is stopped here does not stop
      // them.
      StopProcesses(running, 2000);
      ReapChildren(-1, nullptr);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Picks up what was written after the last pass, and a last line without a newline. This text
  // goes to the log of the result but is not searched for screens any more.
  for (const std::string& file : LogFiles(o.logFolder)) {
    const std::string text = ReadFile(file);
    if (text.size() > read[file]) result.log += text.substr(read[file]);
  }
  // A copy that was never collected, as after a timeout, gets -1, the same value as one ended by a
  // signal.
  for (pid_t p : copies)
    if (p != pid) result.otherStatuses.push_back(copyStatus.count(p) ? copyStatus[p] : -1);
  result.output = ReadFile(o.outputFile);
  // The error reporter stand-in says so on the output it shares with the program.
  result.crashed = result.crashed || result.output.find("reporter uid=") != std::string::npos;
  // Counted from before the first start, so the time includes the screenshots and the stopping of
  // a run that took too long.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace peers::demo
