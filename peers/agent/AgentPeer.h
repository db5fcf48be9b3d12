#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace peers::agent {

class InstalledGames;
class PeerInstalls;
class PeerLaunches;

// How the peer behaves; tests ask for the misbehaviour they need.
struct PeerOptions {
  int port = 0;  // 0: a free port
  // "on"; "refuse": nothing listens; "silent": accepts, never answers;
  // "handshake-only": resets every connection but the identity's;
  // "redirect": sends the identity request back to itself; "stall":
  // answers the identity and no other request
  std::string http = "on";
  std::string pipe = "primary";  // "primary", "fallback", "none"
  bool pipeStall = false;        // the pipe answers "/agent" and holds every other request unanswered
  std::string reply = "normal";  // requests after the handshake: "normal", "malformed", "oversized"
  std::string version = "1.0.0.0";
  std::string token;        // empty: a random one
  bool giveToken = true;    // false: the identity has no "authorization"
  std::string userId;       // empty: its own effective user id
  bool giveUserId = true;   // false: the identity has no "user_id"
  int claimedPid = 0;       // 0: its own pid
  bool portFilePid = true;  // the port file names the pid
  int lifetimeSeconds = 120;
  std::string locale, session;
  std::vector<std::string> games;  // uids the games list names
  std::string product;             // installs performed from the product this file names (PeerInstall.h)
  std::string region = "us";       // else from the patch service's row for this region
  std::string tags = "Linux";      // install tags when the product's configuration names none
  bool holdInstalls = false;       // installs wait half done for "POST /peer/release"
  std::string defaultFolder;       // the install form's proposed folder; empty: "$HOME/Games"
  std::string menuFolder;          // where the shortcut option's menu entries go; empty: the user's
  // The version an Agent update installs; empty: no update. The update is
  // followed through GET /agent and ends with the peer restarting as that version.
  std::string selfUpdate;
  int readyFd = -1;  // told once the port file is written (a restart's parent waits on it)
  // The game's executable in its install folder, started by a launch.
  std::string binary = "Quillhaven.app/Contents/MacOS/Quillhaven";
  bool selfUpdateReported = true;  // without a self-update, the identity reports the Agent's update finished
};

// One request as either front received it.
struct PeerRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The user of the socket the request came from; -1 when it cannot be told.
  uid_t user = static_cast<uid_t>(-1);
};

struct PeerReply {
  int status = 200;
  std::string body;
  bool nothing = false;  // close without answering
};

// What the Agent answers, the same over HTTP and the pipe.
//
// A test may script answers in "<bundle stem>.script", read at every request:
// one "<METHOD> <path> <answer> [once] [body]" per line; the first line that
// matches (and, for "once", has not answered yet) decides. Answers: a status
// (400, 401, 404, 405, 500, ...) with the body, or {"error": status} without
// one; "ok" ({"ok": true}), "empty" (200, no body),
// "garbage" (200, not JSON), "nothing" (the connection closes unanswered),
// "error=<n>" (200 with that "error" and one error detail).
class AgentPeer {
 public:
  AgentPeer(const PeerOptions& options, const std::string& bundle);
  ~AgentPeer();

  // `via` names the front ("http", "pipe"); every request is recorded in
  // "<bundle stem>.requests" as "<via> <method> <path>", and in
  // "<bundle stem>.bodies" as "<method> <path> <body on one line>".
  PeerReply Answer(const PeerRequest& request, const char* via);
  const PeerOptions& Options() const { return options_; }
  const std::string& Bundle() const { return bundle_; }
  const std::string& Token() const { return token_; }
  // The arguments a restart passes on (the update's own are replaced).
  void SetRestartArguments(std::vector<std::string> arguments) { restartArguments_ = std::move(arguments); }
  // Called by a front once a reply has gone out: a finished update restarts
  // the peer here, so that its last report reached the client.
  void AfterReply();

  std::atomic<bool> running{true};

 private:
  std::string Identity(bool updateReport, bool withToken);
  // Starts the updated peer, waits until it has written its port file, and ends this one.
  [[noreturn]] void Restart();
  // A test's scripted answer for the request, if any.
  bool Scripted(const PeerRequest& request, PeerReply& reply);
  PeerReply Serve(const PeerRequest& request);
  void Record(const PeerRequest& request, const char* via);

  PeerOptions options_;
  std::string bundle_;
  std::string token_;
  std::string session_;
  std::mutex recordMutex_;
  std::atomic<int> updateReports_{0};
  std::atomic<bool> restartPending_{false};
  std::vector<std::string> restartArguments_;
  std::mutex scriptMutex_;
  std::map<size_t, bool> usedOnce_;  // script lines marked "once" that have answered
  std::unique_ptr<InstalledGames> installed_;
  std::unique_ptr<PeerInstalls> installs_;
  std::unique_ptr<PeerLaunches> launches_;
};

}  // namespace peers::agent
