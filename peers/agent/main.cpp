// The loopback Agent. Started from its bundle (…/Agent.app/Contents/MacOS/),
// it listens on 127.0.0.1 and on its named pipe, writes "<port>\n<pid>\n" to
// the port file beside the bundle, records how it was started beside it, and
// ends by itself after its lifetime.
//
// Options (from "<bundle stem>.options", one per line, then the command line;
// one "--name=value" each, or several in one argument separated by
// line feeds, as a launch passes them): port, http, pipe, pipe-stall, reply, version,
// token, no-token, user-id, no-user-id, claim-pid, no-portfile-pid, lifetime, locale, session,
// games (comma-separated uids the games list names), product (the file naming
// the product installs are performed from; without it, installs look the
// product up at the patch service the request names), region (the patch
// service's row, default "us"), tags (install tags when the product's
// configuration names none, default "Linux"), hold-installs (installs wait
// half done for "POST /peer/release" or the file "<bundle stem>.release"), binary (the game's executable in its
// install folder, started by a launch), trust (the certificate file whose
// signatures a launched bundle must carry), default-folder (the folder the
// install form proposes, default "$HOME/Games"), menu-folder (where an install
// answered with the shortcut "all" puts the game's application menu entry,
// default "$XDG_DATA_HOME/applications"), no-update-report (without an
// update to make, the Agent's own document says nothing of its update
// rather than reporting it finished).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/crv/LogCore.h"
#include "base/process/CodeSignature.h"
#include "peers/agent/AgentPeer.h"
#include "peers/agent/HttpFront.h"
#include "peers/agent/PipeFront.h"
#include "src/Agent/LocalFiles.h"

namespace {

using peers::agent::PeerOptions;

std::string BundleOfExecutable() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  std::string bundle = path;
  for (int up = 0; up < 3; ++up) bundle.resize(bundle.rfind('/'));
  return bundle;
}

// Written beside and renamed over, so a reader never sees half a file.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

void Apply(const std::string& option, PeerOptions& o) {
  auto value = [&](const char* name, std::string* out) {
    std::string prefix = std::string("--") + name + "=";
    if (option.compare(0, prefix.size(), prefix) != 0) return false;
    *out = option.substr(prefix.size());
    return true;
  };
  std::string v;
  if (value("port", &v))
    o.port = std::atoi(v.c_str());
  else if (value("http", &v))
    o.http = v;
  else if (value("pipe", &v))
    o.pipe = v;
  else if (value("reply", &v))
    o.reply = v;
  else if (value("version", &v))
    o.version = v;
  else if (value("token", &v))
    o.token = v;
  else if (value("claim-pid", &v))
    o.claimedPid = std::atoi(v.c_str());
  else if (value("lifetime", &v))
    o.lifetimeSeconds = std::atoi(v.c_str());
  else if (value("locale", &v))
    o.locale = v;
  else if (value("session", &v))
    o.session = v;
  else if (value("product", &v))
    o.product = v;
  else if (value("region", &v))
    o.region = v;
  else if (value("tags", &v))
    o.tags = v;
  else if (value("binary", &v))
    o.binary = v;
  else if (value("default-folder", &v))
    o.defaultFolder = v;
  else if (value("menu-folder", &v))
    o.menuFolder = v;
  else if (value("self-update", &v))
    o.selfUpdate = v;
  else if (value("ready-fd", &v))
    o.readyFd = std::atoi(v.c_str());
  else if (value("trust", &v)) {
    Corvanta::System::CodeSignatureSettings settings;
    settings.trustAnchorFile = v;
    Corvanta::System::SetCodeSignatureSettings(settings);
  } else if (value("games", &v)) {
    std::istringstream list(v);
    std::string uid;
    while (std::getline(list, uid, ','))
      if (!uid.empty()) o.games.push_back(uid);
  } else if (option == "--no-token")
    o.giveToken = false;
  else if (option == "--no-user-id")
    o.giveUserId = false;
  else if (value("user-id", &v))
    o.userId = v;
  else if (option == "--pipe-stall")
    o.pipeStall = true;
  else if (option == "--hold-installs")
    o.holdInstalls = true;
  else if (option == "--no-update-report")
    o.selfUpdateReported = false;
  else if (option == "--no-portfile-pid")
    o.portFilePid = false;
}

}  // namespace

// The libraries' errors go to the peer's standard error, which the test shows.
static void LogToStderr(void*, int, const char* channel, const char* text) {
  std::fprintf(stderr, "agent peer: %s: %s\n", channel ? channel : "", text ? text : "");
}

int main(int argc, char** argv) {
  crv::log::AddSink(nullptr, 4, nullptr, &LogToStderr);
  PeerOptions options;
  const std::string bundle = BundleOfExecutable();
  if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
    std::fprintf(stderr, "agent peer: not started from a bundle\n");
    return 2;
  }
  const std::string stem = bundle.substr(0, bundle.size() - 4);
  // Options a test left beside the bundle apply to every start, launches
  // included; only from a file no other user could have written.
  {
    std::string text;
    if (!Agent::ReadTrustedFile(stem + ".options", &text) && ::access((stem + ".options").c_str(), F_OK) == 0)
      std::fprintf(stderr, "agent peer: ignoring %s.options: another user could have written it\n", stem.c_str());
    std::istringstream saved(text);
    std::string line;
    while (std::getline(saved, line))
      if (!line.empty()) Apply(line, options);
  }
  std::string launchRecord;
  std::vector<std::string> restartArguments;
  for (int i = 1; i < argc; ++i) {
    launchRecord += std::string(argv[i]) + "\n";
    std::istringstream pieces(argv[i]);
    std::string piece;
    while (std::getline(pieces, piece)) {
      if (piece.empty()) continue;
      Apply(piece, options);
      if (piece.rfind("--ready-fd=", 0) != 0) restartArguments.push_back(piece);
    }
  }
  WriteFileAtomically(stem + ".launch", launchRecord);

  peers::agent::AgentPeer peer(options, bundle);
  peer.SetRestartArguments(restartArguments);
  const int port = peers::agent::StartHttpFront(&peer);
  if (port <= 0) {
    std::fprintf(stderr, "agent peer: cannot listen\n");
    return 1;
  }
  // Both fronts listen before the port file announces the Agent.
  bool piped = true;
  if (options.pipe == "primary")
    piped = peers::agent::StartPipeFront(&peer, bundle + "." + std::to_string(port) + ".pipe");
  else if (options.pipe == "fallback")
    piped = peers::agent::StartPipeFront(&peer, bundle + ".pipe");
  if (!piped) {
    std::fprintf(stderr, "agent peer: the pipe does not listen\n");
    return 1;
  }

  std::string portFile = std::to_string(port) + "\n";
  if (options.portFilePid) portFile += std::to_string(::getpid()) + "\n";
  if (!WriteFileAtomically(stem + ".dat", portFile)) {
    std::fprintf(stderr, "agent peer: cannot write the port file\n");
    return 1;
  }
  if (options.readyFd >= 0) {
    const char byte = 1;
    if (::write(options.readyFd, &byte, 1) != 1) std::fprintf(stderr, "agent peer: cannot tell it is ready\n");
    ::close(options.readyFd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.lifetimeSeconds));
  peer.running = false;
  return 0;
}
