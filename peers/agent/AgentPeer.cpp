/*
 * Decides the reply to each request a client sends, whichever front received it. Answer records
 * the request, serves the identity at "/agent", and passes other requests through the token check,
 * the scripted answers and the configured bad replies before Serve handles them normally. Token
 * and session are settled at construction, while the script and record files have a mutex each
 * because requests may arrive on several threads. A front must call AfterReply once a reply has
 * been sent, since that is where a finished update restarts the process.
 */
#include "peers/agent/AgentPeer.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "peers/agent/InstalledGames.h"
#include "peers/agent/PeerInstall.h"
#include "peers/agent/PeerLaunch.h"
#include "src/Agent/LocalFiles.h"
#include "src/json/Elements.h"
#include "src/json/Writer.h"

// POSIX leaves this declaration to the program; Restart passes it on so the new process gets the
// same environment.
extern char** environ;

namespace peers::agent {
namespace {

// 24 MiB, or 25165824 padding bytes; the JSON around them makes the body slightly longer.
constexpr size_t kOversizedReply = 24u << 20;

// `length` counts characters, not bytes: a digit carries 4 bits, so the 32 used for the token hold
// 128.
std::string RandomHex(size_t length) {
  std::random_device device;
  std::string out;
  const char* digits = "0123456789abcdef";
  while (out.size() < length) out += digits[device() & 15];
  return out;
}

std::string Text(const json::Object& object) {
  std::string out;
  json::Writer writer(out);
  writer.Visit(object);
  return out;
}

// Needs both the exact token and a "pid" header made of decimal digits only, so an empty one or
// "12a" is refused. The number itself is not compared with anything. Header names are looked up in
// lower case, the form PeerRequest keeps them in.
bool Authorized(const PeerRequest& request, const std::string& token) {
  auto authorization = request.headers.find("authorization");
  auto pid = request.headers.find("pid");
  if (authorization == request.headers.end() || authorization->second != token) return false;
  if (pid == request.headers.end() || pid->second.empty()) return false;
  for (char c : pid->second)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

AgentPeer::AgentPeer(const PeerOptions& options, const std::string& bundle)
    : options_(options),
      bundle_(bundle),
      token_(options.token.empty() ? RandomHex(32) : options.token),
      session_(options.session.empty() ? "s" + RandomHex(8) : options.session) {
  // Cutting four characters removes a suffix such as ".app", so "/x/Agent.app" gives
  // "/x/Agent.games". This object comes first because the launches and the installs both refer to
  // it. Its member is also declared before theirs, so it is destroyed after them.
  installed_ = std::make_unique<InstalledGames>(bundle.substr(0, bundle.size() - 4) + ".games");
  launches_ = std::make_unique<PeerLaunches>(*installed_, options.binary);
  InstallSettings settings;
  settings.productFile = options.product;
  settings.region = options.region;
  settings.tags = options.tags;
  settings.hold = options.holdInstalls;
  settings.releaseFile = bundle.substr(0, bundle.size() - 4) + ".release";
  // Assigned only when set, so an empty option leaves the default of InstallSettings in place.
  if (!options.defaultFolder.empty()) settings.defaultFolder = options.defaultFolder;
  if (!options.menuFolder.empty()) settings.menuFolder = options.menuFolder;
  settings.binary = options.binary;
  installs_ = std::make_unique<PeerInstalls>(settings, installed_.get());
}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
AgentPeer::~AgentPeer() = default;

std::string AgentPeer::Identity(bool updateReport, bool withToken) {
  json::Object identity;
  // Only these calls advance the update. The counter returns 0 for the first, giving state 1001
  // and progress 0.5, and at least 1 for later ones, giving 1200 and 1.0. An identity asked for
  // without an update report leaves the counter alone.
  if (updateReport && !options_.selfUpdate.empty()) {
    // Half way at the first report, done at the second; the restart follows that reply.
    const bool done = updateReports_.fetch_add(1) > 0;
    identity["state"] = done ? 1200.0 : 1001.0;
    identity["progress"] = done ? 1.0 : 0.5;
    // Only marks the restart. Restarting here would end the process before this reply was sent.
    if (done) restartPending_ = true;
  } else if (options_.selfUpdateReported) {
    // No update to make: a current Agent reports its own update finished,
    // so a client following that update does not wait for it.
    identity["state"] = 1200.0;
    identity["progress"] = 1.0;
  }
  identity["version"] = options_.version;
  identity["pid"] = static_cast<double>(options_.claimedPid ? options_.claimedPid : ::getpid());
  if (options_.giveUserId)
    identity["user_id"] = options_.userId.empty() ? std::to_string(::geteuid()) : options_.userId;
  if (options_.giveToken && withToken) identity["authorization"] = token_;
  identity["session"] = session_;
  return Text(identity);
}

void AgentPeer::AfterReply() {
  // Reads and clears the flag in one step, so two fronts finishing replies together cannot both
  // act on the same mark.
  if (restartPending_.exchange(false)) Restart();
}

// Does not return: the process ends through _exit, which skips destructors and exit handlers.
void AgentPeer::Restart() {
  const std::string executable = bundle_ + "/Contents/MacOS/Agent";
  std::vector<std::string> arguments = {executable};
  arguments.insert(arguments.end(), restartArguments_.begin(), restartArguments_.end());
  arguments.push_back("--version=" + options_.selfUpdate);
  arguments.push_back("--self-update=");
  arguments.push_back("--ready-fd=3");
  // Filled only once `arguments` is complete. The pointers lead into its strings, and a later
  // push_back could move them.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int ready[2];
  // Close-on-exec keeps both pipe ends out of the new program; it gets just the copy placed on
  // descriptor 3, the number named in "--ready-fd=3".
  if (::pipe2(ready, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    pid_t child = -1;
    const bool started = posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // One byte once the new peer is announced; end of file when it failed.
    char byte = 0;
    // Blocks until the new peer writes or its end of the pipe closes. The parent had to close its
    // own write end first, or a failed start would never show as end of file.
    if (started && ::read(ready[0], &byte, 1) != 1)
      std::fprintf(stderr, "agent peer: the updated peer did not start\n");
    ::close(ready[0]);
  }
  ::_exit(0);
}

void AgentPeer::Record(const PeerRequest& request, const char* via) {
  // Keeps lines of simultaneous requests whole and in the same order in both files.
  std::lock_guard<std::mutex> lock(recordMutex_);
  std::ofstream(bundle_.substr(0, bundle_.size() - 4) + ".requests", std::ios::app)
      << via << " " << request.method << " " << request.path << "\n";
  // Works on a copy and replaces one character by one space, so "a\r\nb" is logged as "a  b" and
  // the length stays the same.
  std::string body = request.body;
  for (char& c : body)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  std::ofstream(bundle_.substr(0, bundle_.size() - 4) + ".bodies", std::ios::app)
      << request.method << " " << request.path << " " << body << "\n";
}

PeerReply AgentPeer::Answer(const PeerRequest& request, const char* via) {
  // Comes before the checks, so refused requests are recorded too.
  Record(request, via);
  // The identity is open to anyone who asks; the token in it, which is how a
  // client learns it, only to a client of the Agent's own user.
  if (request.path == "/agent" && (request.method == "GET" || request.method == "DELETE")) {
    // PeerReply has no headers, so the redirect's target is not set here.
    if (options_.http == "redirect") return {302, "{}"};
    // The client's Agent-update operation asks with its token; the handshake without.
    return {200, Identity(request.method == "GET" && Authorized(request, token_), request.user == ::geteuid())};
  }
  // Stands before the script, so a scripted line cannot answer a request without the token. GET
  // and DELETE of "/agent" have returned by now and cannot be scripted either; POST can.
  if (!Authorized(request, token_)) {
    json::Object refusal;
    refusal["error"] = 401.0;
    return {401, Text(refusal)};
  }
  PeerReply scripted;
  if (Scripted(request, scripted)) return scripted;
  if (options_.reply == "malformed") return {200, "{\"error\": 0, \"cut"};
  if (options_.reply == "oversized") {
    std::string body = "{\"pad\":\"" + std::string(kOversizedReply, 'p') + "\"}";
    return {200, body};
  }
  return Serve(request);
}

bool AgentPeer::Scripted(const PeerRequest& request, PeerReply& reply) {
  // Held from reading the file to marking a line, so two requests at once cannot both take the
  // same "once" line.
  std::lock_guard<std::mutex> lock(scriptMutex_);
  // Answers steer what a client is told: only a file no other user could write counts.
  std::string text;
  if (!Agent::ReadTrustedFile(bundle_.substr(0, bundle_.size() - 4) + ".script", &text)) return false;
  std::istringstream script(text);
  std::string line;
  // Counts skipped lines as well, because the number is the key in usedOnce_. The marks therefore
  // belong to line positions, and inserting a line above a used one while the peer runs shifts
  // them.
  for (size_t number = 0; std::getline(script, line); ++number) {
    std::istringstream words(line);
    std::string method, path, answer;
    // Skips blank lines and others with fewer than three words.
    if (!(words >> method >> path >> answer)) continue;
    std::string rest;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    // Takes "once" only as a whole word: "once {}" leaves the body "{}", while "onceover" is
    // itself the body.
    const bool once = rest.compare(0, 4, "once") == 0 && (rest.size() == 4 || rest[4] == ' ');
    if (once)
      rest.erase(0, rest.find_first_not_of(' ', 4) == std::string::npos ? rest.size() : rest.find_first_not_of(' ', 4));
    if (method != request.method || path != request.path) continue;
    if (once) {
      // Goes on to later lines, so two "once" lines for one request answer its first and second
      // arrival in turn.
      if (usedOnce_[number]) continue;
      usedOnce_[number] = true;
    }
    // A body counts only after a numeric answer; behind a word such as "ok" it is ignored.
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(answer[0]))) {
      reply = {std::atoi(answer.c_str()), rest};
      return true;
    }
    if (answer == "ok")
      reply = {200, "{\"ok\": true}"};
    else if (answer == "empty")
      reply = {200, ""};
    else if (answer == "garbage")
      reply = {200, "<html>not json"};
    else if (answer == "nothing")
      reply = {0, "", true};
    else if (answer.compare(0, 6, "error=") == 0) {
      // "error=7" gives HTTP status 200 with 7 in the body, so the failure shows only in the JSON.
      json::Object body, details;
      body["error"] = std::atof(answer.c_str() + 6);
      details["filename"] = request.path;
      body["error_details"] = details;
      reply = {200, Text(body)};
    } else {
      // A bare "503" becomes both the HTTP status and the "error" number.
      json::Object body;
      body["error"] = std::atof(answer.c_str());
      reply = {std::atoi(answer.c_str()), Text(body)};
    }
    return true;
  }
  return false;
}

PeerReply AgentPeer::Serve(const PeerRequest& request) {
  if (request.method == "POST" && request.path == "/agent") return {200, "{}"};  // the feedback opt-in
  // This Agent finds nothing installed to register from instructions: the
  // registration is over at once, and the client installs it afterwards.
  if (request.method == "POST" && request.path == "/register") return {200, "{}"};
  if (request.method == "GET" && request.path == "/game") {
    json::Object list, client;
    client["link"] = "/game/client";
    list["client"] = client;
    // Games from the options and installed ones share one list. A uid in both appears once, as the
    // second assignment writes the same key.
    std::vector<std::string> uids = options_.games;
    for (const auto& [uid, game] : installed_->Read()) uids.push_back(uid);
    for (const std::string& uid : uids) {
      json::Object game;
      game["link"] = "/game/" + uid;
      list[uid] = game;
    }
    return {200, Text(list)};
  }
  const std::string gamePrefix = "/game/";
  if (request.method == "GET" && request.path.compare(0, gamePrefix.size(), gamePrefix) == 0) {
    const std::string uid = request.path.substr(gamePrefix.size());
    std::string folder, binary;
    // Asked before the configured games, so a uid in both is reported as installed once a launch
    // status exists for it.
    if (launches_->Status(uid, &folder, &binary)) {
      json::Object status, binaries, game;
      status["installed"] = true;
      status["playable"] = true;
      status["install_dir"] = folder;
      game["relative_path"] = binary;
      binaries["game"] = game;
      status["binaries"] = binaries;
      return {200, Text(status)};
    }
    // Configured but not installed. An unknown uid falls out of this loop and goes on to the
    // installs and launches below.
    for (const std::string& known : options_.games) {
      if (known != uid) continue;
      json::Object status;
      status["installed"] = false;
      status["playable"] = false;
      status["local_version"] = "0.0.0.0";
      status["current_version"] = options_.version;
      return {200, Text(status)};
    }
  }
  PeerReply job;
  // Installs are asked before launches; `job` is returned only by the one that reports the request
  // as served.
  if (installs_->Serve(request, job)) return job;
  if (launches_->Serve(request, job)) return job;
  // Not served: the request comes back so a client can see what arrived.
  json::Object unknown;
  unknown["error"] = 404.0;
  unknown["method"] = request.method;
  unknown["path"] = request.path;
  unknown["body"] = request.body;
  return {404, Text(unknown)};
}

}  // namespace peers::agent
