#pragma once

#include <map>
#include <mutex>
#include <string>

#include "peers/agent/AgentPeer.h"
#include "peers/agent/InstalledGames.h"

namespace peers::agent {

// Game sessions the peer starts: a POST to /gamesession starts the installed
// game's executable with the request's arguments, exactly as given, once its
// bundle's code signature checks; GETs of the session tell whether it runs.
class PeerLaunches {
 public:
  // `binary`: the executable relative to a game's install folder.
  PeerLaunches(const InstalledGames& games, std::string binary) : games_(games), binary_(std::move(binary)) {}

  // False when the request is not a game session's.
  bool Serve(const PeerRequest& request, PeerReply& reply);

  // The game's status fields for GET /game/<uid> when it is installed.
  bool Status(const std::string& uid, std::string* folder, std::string* binary) const;

 private:
  PeerReply Start(const std::string& body);
  PeerReply Report(const std::string& uid);

  const InstalledGames& games_;
  std::string binary_;
  std::mutex mutex_;
  std::map<std::string, int> sessions_;  // uid → pid of its last start
};

}  // namespace peers::agent
