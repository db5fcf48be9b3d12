#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "peers/agent/AgentPeer.h"

namespace peers::agent {

// Installs the peer performs by itself: a POST to /install (or /update)
// opens a job that asks for the game folder; the answer to its form starts
// the in-place update of the product into that folder, and GETs of the job
// report its state and progress until it ends.
//
// The product comes from a file of "<name> <value>" lines the peer was
// pointed at: "build" and "cdn" (configuration keys in hex), "path" (the CDN
// path), "host" (base URL of a server, repeatable), "tags", "version".
class PeerInstalls {
public:
    explicit PeerInstalls(std::string productFile);
    ~PeerInstalls();

    // False when the request is not an install job's.
    bool Serve(const PeerRequest& request, PeerReply& reply);

    struct Job;

private:
    PeerReply Open(const std::string& kind);
    PeerReply Answer(Job& job, const std::string& body);
    PeerReply Report(Job& job);

    std::string productFile_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Job>> jobs_;
    int next_ = 1;
};

}  // namespace peers::agent
