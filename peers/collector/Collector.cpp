/*
 * Runs a separate collector process and reads the requests it stores as files in a temporary
 * folder. Start makes the folder, spawns the program and learns its port from a number on its
 * standard output. Requests rereads the folder on each call, so it still works after Stop. The
 * destructor ends the process and then deletes the folder.
 */
#include "peers/collector/Collector.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

// Fuzzing builds have no collector program.
#ifndef QH_COLLECTOR_PATH
#define QH_COLLECTOR_PATH ""
#endif

namespace peers {
namespace {

// Meant for a flat folder: entries are unlinked, not descended into, so a subfolder would make the
// final rmdir fail.
void RemoveTree(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* entry = ::readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ::unlink((dir + "/" + entry->d_name).c_str());
  }
  ::closedir(d);
  ::rmdir(dir.c_str());
}

}  // namespace

std::unique_ptr<Collector> Collector::Start(const CollectorOptions& options, std::string* error) {
  // Owned from here on, so each early return runs the destructor, which ends the process and
  // removes the folder if they exist by then.
  std::unique_ptr<Collector> collector(new Collector());
  char pattern[] = "/tmp/qh-collector-XXXXXX";
  if (!::mkdtemp(pattern)) {
    if (error) *error = "cannot make the collector's folder";
    return nullptr;
  }
  collector->dir_ = pattern;

  int fds[2];
  if (::pipe(fds) != 0) {
    if (error) *error = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string program = QH_COLLECTOR_PATH;
  std::vector<std::string> args = {program,
                                   "--dir",
                                   collector->dir_,
                                   "--status",
                                   std::to_string(options.status),
                                   "--hold-ms",
                                   std::to_string(options.holdMs),
                                   "--lifetime",
                                   std::to_string(options.lifetimeSeconds),
                                   "--body-bytes",
                                   std::to_string(options.bodyBytes)};
  // posix_spawn wants a null-terminated array of pointers; these point into args, which must stay
  // unchanged until the call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&collector->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    // After a failed spawn the pid has no defined value; -1 keeps Stop from signalling some other
    // process.
    collector->pid_ = -1;
    ::close(fds[0]);
    if (error) *error = "cannot start " + program + ": " + std::strerror(rc);
    return nullptr;
  }
  // Blocks until the child prints a number or exits. The parent's write end is closed by now, so
  // an early exit shows as end of file.
  FILE* out = ::fdopen(fds[0], "r");
  if (!out || std::fscanf(out, "%d", &collector->port_) != 1) collector->port_ = 0;
  if (out) std::fclose(out);
  if (collector->port_ <= 0) {
    if (error) *error = "the collector reported no port";
    return nullptr;
  }
  return collector;
}

Collector::~Collector() {
  // The process ends first, so it cannot add files while the folder is being removed.
  Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

void Collector::Stop() {
  // kill with -1 would signal every process it may, hence the guard. waitpid reaps the child, and
  // the reset makes a second call do nothing.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string Collector::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<CollectedRequest> Collector::Requests() const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      // The suffix test also passes over ".part" files that WriteCollectedRequest has not renamed
      // yet.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  // Names are zero-padded sequence numbers, so text order is arrival order.
  std::sort(names.begin(), names.end());
  std::vector<CollectedRequest> requests;
  for (const auto& name : names) {
    // A record that cannot be read is left out without an error.
    if (auto request = ReadCollectedRequest(dir_ + "/" + name)) requests.push_back(std::move(*request));
  }
  return requests;
}

}  // namespace peers

namespace peers {

std::vector<CollectedRequest> Collector::WaitForRequests(size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<CollectedRequest> requests = Requests();
    // The folder is read before the clock is checked, so even a timeout of 0 gives one reading.
    if (requests.size() >= count || std::chrono::steady_clock::now() >= deadline) return requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace peers
