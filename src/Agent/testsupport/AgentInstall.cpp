/*
 * Builds a throwaway Agent installation for tests and controls the Agent processes in it. The
 * constructor lays out and signs the bundle, then points the code-signature settings and the
 * shared data folder at it; the destructor puts both back. Tests and the Agent talk through files
 * beside the bundle that share the path from Stem(): options and script go in, while the port
 * file, launch record, requests and bodies are read back. Start and StopListed both rely on the
 * port file, whose first line is the port and whose second, when present, is the pid.
 */
#include "src/Agent/testsupport/AgentInstall.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process/CodeSignature.h"
#include "platform/folders/SpecialFolders.h"

// POSIX leaves it to the program to declare environ; Start passes it on so the Agent inherits this
// process's environment.
extern char** environ;

namespace Agent::testing {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as "", so callers need no separate check for an
// Agent that has written nothing yet.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char kInfo[] =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
    "<string>Agent</string></dict></plist>";

}  // namespace

AgentInstall::AgentInstall() {
  // Short: pipe names are the bundle path plus the port and must fit 103 characters.
  char pattern[] = "/tmp/qh-ag-XXXXXX";
  // mkdtemp writes the chosen name into pattern, which therefore has to be a writable array.
  if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
  root_ = pattern;
  const std::string shared = root_ + "/share";
  bundle_ = shared + "/Quillhaven/Agent/Agent.app";
  ownPath_ = root_ + "/setup/Quillhaven Setup.app";
  fs::create_directories(bundle_ + "/Contents/MacOS");
  fs::create_directories(ownPath_);
  fs::copy_file(std::string(QH_BINARY_DIR) + "/peers/agent/agent_peer", bundle_ + "/Contents/MacOS/Agent");
  // The temporary stream closes at the end of this statement, so the plist is complete on disk
  // before the bundle is signed below.
  std::ofstream(bundle_ + "/Contents/Info.plist") << kInfo;

  authority_ = std::make_unique<peers::TestAuthority>(root_, "authority");
  signer_ = authority_->IssueSigner("signer", "Corvanta Entertainment, Inc.");
  if (!peers::SignBundle(bundle_, signer_)) throw std::runtime_error("cannot sign the Agent bundle");
  Corvanta::System::CodeSignatureSettings settings;
  settings.trustAnchorFile = authority_->CertificateFile();
  Corvanta::System::SetCodeSignatureSettings(settings);
  platform::folders::SetSharedDataFolder(shared);
  // Comes after the authority is made, because SetOptions writes the path of its certificate file.
  SetOptions({});
}

AgentInstall::~AgentInstall() {
  // The port file lies under root_, so it has to be read before the folder is removed.
  StopListed();
  for (pid_t pid : started_) Stop(pid);
  Corvanta::System::SetCodeSignatureSettings(Corvanta::System::CodeSignatureSettings{});
  platform::folders::SetSharedDataFolder("");
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  fs::remove_all(root_, ignored);
}

std::string AgentInstall::LaunchRecord() const { return Slurp(Stem() + ".launch"); }

std::string AgentInstall::Requests() const { return Slurp(Stem() + ".requests"); }

// Compares line ends, so "GET /game/g1" counts "http GET /game/g1" but not "http GET /game/g12".
// The length test keeps the subtraction from wrapping on shorter lines.
int AgentInstall::RequestsEndingWith(const std::string& methodAndPath) const {
  std::istringstream lines(Requests());
  std::string line;
  int count = 0;
  while (std::getline(lines, line))
    if (line.size() >= methodAndPath.size() &&
        line.compare(line.size() - methodAndPath.size(), std::string::npos, methodAndPath) == 0)
      ++count;
  return count;
}

std::string AgentInstall::Bodies() const { return Slurp(Stem() + ".bodies"); }

void AgentInstall::Script(const std::string& text) { std::ofstream(Stem() + ".script") << text; }

// Polls 3000 times at 10 ms, about 30 seconds. Success also reaps the process, so a second call
// for the same pid runs through the whole bound and returns false.
bool AgentInstall::WaitForExit(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Rewrites the file on each call: earlier options are dropped, while the trust line is always put
// back first.
void AgentInstall::SetOptions(const std::vector<std::string>& options) {
  std::ofstream out(Stem() + ".options");
  out << "--trust=" << authority_->CertificateFile() << "\n";
  for (const auto& option : options) out << option << "\n";
}

void AgentInstall::Tamper() {
  std::string executable = bundle_ + "/Contents/MacOS/Agent";
  std::ofstream(executable, std::ios::app) << "tampered";
}

// atoi stops at the first line feed, so "1120\n4321\n" gives 1120; a missing file gives 0.
int AgentInstall::Port() const { return std::atoi(Slurp(PortFile()).c_str()); }

pid_t AgentInstall::Start(const std::vector<std::string>& arguments) {
  // A port file left by an earlier Agent would otherwise end the wait below too soon.
  fs::remove(PortFile());
  std::string executable = bundle_ + "/Contents/MacOS/Agent";
  std::vector<char*> argv = {const_cast<char*>(executable.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  // Recorded before the wait, so the destructor also stops an Agent that never announces itself.
  started_.push_back(pid);
  // The line feeds on both sides make the pid match a whole line: 432 is not found in
  // "1120\n4321\n".
  const std::string expected = "\n" + std::to_string(pid) + "\n";
  // The Agent writes the file once both its fronts listen; the bound is
  // generous for a loaded machine and is not reached otherwise.
  for (int i = 0; i < 3000; ++i) {
    std::string text = Slurp(PortFile());
    // A port file without a pid line is complete once it ends in a line feed.
    if (text.find(expected) != std::string::npos || (!text.empty() && text.back() == '\n')) return pid;
    // An Agent that ended without announcing itself never will.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void AgentInstall::Stop(pid_t pid) {
  // Start returns -1 on failure, and kill would take -1 as every process it may signal and 0 as
  // the caller's process group.
  if (pid <= 0) return;
  if (::kill(pid, SIGTERM) == 0) ::waitpid(pid, nullptr, 0);
}

void AgentInstall::StopListed() {
  std::string text = Slurp(PortFile());
  size_t line = text.find('\n');
  if (line == std::string::npos) return;
  // Reads the second line; when that is empty atoi gives 0 and nothing is signalled.
  pid_t pid = std::atoi(text.c_str() + line + 1);
  if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
    // A child of this process (one a launch started) is reaped; others end on their own.
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove(PortFile());
}

}  // namespace Agent::testing
