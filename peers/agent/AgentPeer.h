#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace peers::agent {

// How the peer behaves; tests ask for the misbehaviour they need.
struct PeerOptions {
    int port = 0;                   // 0: a free port
    // "on"; "refuse": nothing listens; "silent": accepts, never answers;
    // "handshake-only": resets every connection but the identity's;
    // "redirect": sends the identity request back to itself
    std::string http = "on";
    std::string pipe = "primary";   // "primary", "fallback", "none"
    std::string reply = "normal";   // requests after the handshake: "normal", "malformed", "oversized"
    std::string version = "1.0.0.0";
    std::string token;              // empty: a random one
    bool giveToken = true;          // false: the identity has no "authorization"
    int claimedPid = 0;             // 0: its own pid
    bool portFilePid = true;        // the port file names the pid
    int lifetimeSeconds = 120;
    std::string locale, session;
};

// One request as either front received it.
struct PeerRequest {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct PeerReply {
    int status = 200;
    std::string body;
};

// What the Agent answers, the same over HTTP and the pipe.
class AgentPeer {
public:
    AgentPeer(const PeerOptions& options, const std::string& bundle);

    // `via` names the front ("http", "pipe"); every request is recorded in
    // "<bundle stem>.requests" as "<via> <method> <path>".
    PeerReply Answer(const PeerRequest& request, const char* via);
    const PeerOptions& Options() const { return options_; }
    const std::string& Bundle() const { return bundle_; }
    const std::string& Token() const { return token_; }

    std::atomic<bool> running{true};

private:
    std::string Identity() const;
    void Record(const PeerRequest& request, const char* via);

    PeerOptions options_;
    std::string bundle_;
    std::string token_;
    std::string session_;
    std::mutex recordMutex_;
};

}  // namespace peers::agent
