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

extern char** environ;

namespace peers::demo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Below(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string Executable(pid_t pid) {
  char buffer[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  std::string path = buffer;
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

bool IsZombie(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's standard output, for a tool that prints one answer.
std::string Output(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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

// The first visible window of one of the processes: x, y, width, height.
bool WindowOf(const std::vector<pid_t>& pids, int rect[4]) {
  for (pid_t pid : pids) {
    std::istringstream ids(Output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
    for (std::string id; ids >> id;) {
      std::map<std::string, int> values;
      std::istringstream lines(Output({"xdotool", "getwindowgeometry", "--shell", id}));
      for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
      }
      if (values["WIDTH"] > 0 && values["HEIGHT"] > 0) {
        rect[0] = values["X"], rect[1] = values["Y"], rect[2] = values["WIDTH"], rect[3] = values["HEIGHT"];
        return true;
      }
    }
  }
  return false;
}

// The first visible window of one of the processes, "" when none.
std::string WindowId(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    std::istringstream ids(Output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
    std::string id;
    if (ids >> id) return id;
  }
  return {};
}

// What the display shows of the program's window, as a PNG.
bool Screenshot(const std::vector<pid_t>& pids, const std::string& path) {
  static const bool display = gdk_init_check(nullptr, nullptr);
  if (!display) return false;
  int rect[4];
  if (!WindowOf(pids, rect)) return false;
  gdk_display_sync(gdk_display_get_default());
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), rect[0], rect[1], rect[2], rect[3]);
  if (!shot) return false;
  fs::create_directories(fs::path(path).parent_path());
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved;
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
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace

bool PressKey(const std::vector<pid_t>& pids, const std::string& key) {
  const std::string window = WindowId(pids);
  if (window.empty()) return false;
  if (Run({"xdotool", "windowfocus", "--sync", window}) != 0) return false;
  return Run({"xdotool", "key", "--clearmodifiers", key}) == 0;
}

bool Click(const std::vector<pid_t>& pids, int x, int y) {
  const std::string window = WindowId(pids);
  if (window.empty()) return false;
  return Run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

std::vector<std::pair<pid_t, std::string>> OtherProcesses() {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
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

void StopProcesses(const std::vector<pid_t>& pids, int graceMs) {
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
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

RunResult RunSetup(const RunOptions& o, StepLog& log) {
  RunResult result;
  const auto start = Clock::now();
  fs::create_directories(fs::path(o.outputFile).parent_path());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, o.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Another user's run goes through setpriv, which becomes the program (same pid).
  std::vector<std::string> command;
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
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    log.Fail("cannot start " + o.program + ": " + std::strerror(rc));
    return result;
  }
  log.Step("started the setup program (pid " + std::to_string(pid) + ")");

  static const std::regex screenLine("Active screen changed: ([A-Za-z0-9_.-]+)");
  static const std::regex stateLine("UI State changed to: UISTATE_RUNNING_ERROR");
  // What each log file held before this run is not this run's.
  std::map<std::string, size_t> read;
  for (const std::string& file : LogFiles(o.logFolder)) read[file] = ReadFile(file).size();
  std::vector<std::string> pendingShots;
  Clock::time_point shotDue{}, closeDue{};
  bool exited = false, closing = false;
  const auto deadline = start + std::chrono::seconds(o.limitSeconds);
  for (;;) {
    int status = -2;
    bool signalled = false;
    ReapChildren(pid, &status, &signalled);
    if (status != -2) {
      result.exitStatus = status;
      result.crashed = signalled;
      exited = true;
    }
    std::vector<pid_t> running;
    for (const auto& [p, executable] : OtherProcesses()) {
      const std::string& exe = executable;
      if (std::none_of(o.runFolders.begin(), o.runFolders.end(),
                       [&exe](const std::string& f) { return Below(exe, f); }))
        continue;
      result.executables.insert(exe);
      if (!Below(exe, o.agentFolder)) running.push_back(p);
    }
    if (exited && running.empty()) break;

    for (const std::string& file : LogFiles(o.logFolder)) {
      const std::string text = ReadFile(file);
      size_t& done = read[file];
      const size_t end = text.rfind('\n');
      if (end == std::string::npos || end + 1 <= done) continue;
      const std::string lines = text.substr(done, end + 1 - done);
      done = end + 1;
      result.log += lines;
      for (auto it = std::sregex_iterator(lines.begin(), lines.end(), screenLine); it != std::sregex_iterator(); ++it) {
        result.screens.push_back((*it)[1].str());
        pendingShots.push_back((*it)[1].str());
        log.Step("screen: " + (*it)[1].str());
        shotDue = Clock::now() + std::chrono::milliseconds(600);
      }
      if (!result.errorScreen && std::regex_search(lines, stateLine)) {
        result.errorScreen = true;
        closeDue = Clock::now() + std::chrono::milliseconds(1500);
        log.Step("the program shows its error screen");
      }
    }
    if (!pendingShots.empty() && Clock::now() >= shotDue) {
      const std::string name = pendingShots.back();
      const std::string path =
          o.screensFolder + "/" + o.screenPrefix + std::to_string(result.screens.size()) + "-" + name + ".png";
      if (Screenshot(running, path)) log.Step("screenshot " + path);
      pendingShots.clear();
      if (o.onScreen) o.onScreen(name, running);
    }
    if (result.errorScreen && !closing && Clock::now() >= closeDue && pendingShots.empty()) {
      closing = true;
      // The user closes the window; the program ends as it does on a quit.
      for (pid_t p : running) ::kill(p, SIGTERM);
    }
    if (o.onPoll) o.onPoll();
    if (Clock::now() > deadline) {
      result.timedOut = true;
      log.Fail("the setup program did not finish within " + std::to_string(o.limitSeconds) + " s; stopping it");
      StopProcesses(running, 2000);
      ReapChildren(pid, nullptr);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const std::string& file : LogFiles(o.logFolder)) {
    const std::string text = ReadFile(file);
    if (text.size() > read[file]) result.log += text.substr(read[file]);
  }
  result.output = ReadFile(o.outputFile);
  // The error reporter stand-in says so on the output it shares with the program.
  result.crashed = result.crashed || result.output.find("reporter uid=") != std::string::npos;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace peers::demo
