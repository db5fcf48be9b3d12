#include "peers/agent/PeerLaunch.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/process/CodeSignature.h"
#include "base/process/Launch.h"
#include "src/json/Elements.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"
#include "src/json/Writer.h"

namespace peers::agent {
namespace {

// The peer's code for a launch it refused (nothing installed, or a bundle
// whose signature does not check); an Agent error as the client counts them.
constexpr double kLaunchRefused = 2500;

std::string Text(const json::Object& object) {
  std::string out;
  json::Writer writer(out);
  writer.Visit(object);
  return out;
}

PeerReply Refused(const std::string& reason) {
  json::Object body, details;
  details["reason"] = reason;
  body["error"] = kLaunchRefused;
  body["error_details"] = details;
  std::fprintf(stderr, "agent peer: launch refused: %s\n", reason.c_str());
  return {200, Text(body)};
}

}  // namespace

bool PeerLaunches::Status(const std::string& uid, std::string* folder, std::string* binary) const {
  if (!games_.Find(uid, folder)) return false;
  *binary = binary_;
  return true;
}

bool PeerLaunches::Serve(const PeerRequest& request, PeerReply& reply) {
  const std::string prefix = "/gamesession";
  if (request.path == prefix && request.method == "POST") {
    reply = Start(request.body);
    return true;
  }
  if (request.method == "GET" && request.path.compare(0, prefix.size() + 1, prefix + "/") == 0) {
    reply = Report(request.path.substr(prefix.size() + 1));
    return true;
  }
  return false;
}

PeerReply PeerLaunches::Start(const std::string& body) {
  json::Object request;
  try {
    json::Reader::Read(body, request);
  } catch (...) {
    return {400, "{\"error\": 400}"};
  }
  std::string uid, folder;
  if (!json::GetString(request, "uid", uid)) return {400, "{\"error\": 400}"};
  std::vector<std::string> arguments;
  json::GetStringArray(request, "launch_arguments", arguments);
  if (!games_.Find(uid, &folder)) return Refused(uid + " is not installed");

  const std::string path = folder + "/" + binary_;
  Corvanta::Process::LaunchOptions options;
  options.arguments = arguments;
  options.elevationMode = Corvanta::Process::kElevateNever;
  // The very file whose signature checked is the one that starts.
  options.requireSignature = true;
  Corvanta::System::CodeSignatureResult signature;
  options.signatureResult = &signature;
  Corvanta::Process::LaunchStatus status;
  status.monitorRequested = false;
  if (!Corvanta::Process::Launch(path.c_str(), options, &status))
    return Refused(Corvanta::System::DescribeSignatureFailure(path.c_str(), signature));
  {
    std::lock_guard<std::mutex> hold(mutex_);
    sessions_[uid] = status.processId.load();
  }
  json::Object reply;
  reply["response_uri"] = "/gamesession/" + uid;
  return {200, Text(reply)};
}

PeerReply PeerLaunches::Report(const std::string& uid) {
  int pid = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = sessions_.find(uid);
    if (it != sessions_.end()) pid = it->second;
  }
  // One session per game while its process lives; none once it has ended.
  json::Object reply;
  // A child of the peer is reaped here once it has ended.
  const int waited = pid > 0 ? ::waitpid(pid, nullptr, WNOHANG) : -1;
  const bool alive = waited == 0 || (pid > 0 && waited < 0 && errno == ECHILD && ::kill(pid, 0) == 0);
  if (alive) {
    json::Object session;
    session["pid"] = static_cast<double>(pid);
    reply[uid] = session;
  }
  return {200, Text(reply)};
}

}  // namespace peers::agent
