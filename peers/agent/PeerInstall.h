#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "peers/agent/AgentPeer.h"
#include "peers/agent/InstalledGames.h"

namespace peers::agent {

// Where installs take their product from and how they may be held.
struct InstallSettings {
  // A file of "<name> <value>" lines naming the product: "build" and "cdn"
  // (configuration keys in hex), "path" (the CDN path), "host" (base URL of a
  // server, repeatable), "tags", "version". Empty: the product comes from the
  // patch service the install request names.
  std::string productFile;
  std::string region = "us";   // the row of the patch service's tables
  std::string tags = "Linux";  // when the product has no configuration naming its tags
  // True: every install stops once its first entry is in place and waits
  // for "POST /peer/release", so a test sees it half done.
  bool hold = false;
  // A file whose appearance releases held installs too (a driver without the token).
  std::string releaseFile;
  // The install form proposes "<defaultFolder>/<folderName>".
  std::string defaultFolder = DefaultGamesFolder();
  std::string folderName = "Quillhaven";
  // An install answered with the shortcut "all" puts "<menuFolder>/<uid>.desktop",
  // an application menu entry that starts <install folder>/<binary>.
  std::string menuFolder = DefaultMenuFolder();
  std::string binary = "Quillhaven.app/Contents/MacOS/Quillhaven";

  static std::string DefaultGamesFolder();
  static std::string DefaultMenuFolder();
};

// Installs the peer performs by itself: a POST to /install (or /update)
// opens a job whose form proposes a game folder; an answer is checked and the
// form sent back with its result (800: a folder the Agent cannot make or
// write) until a finalized answer with a usable folder starts the in-place
// update of the product into that folder, GETs of the job
// report its state and progress until it ends, and a DELETE aborts it. An
// update of a game the peer installed starts at once, into its folder, from
// the product it was installed from.
class PeerInstalls {
 public:
  // Finished installs are added to `installed`.
  PeerInstalls(InstallSettings settings, InstalledGames* installed);
  ~PeerInstalls();

  // False when the request is not an install job's.
  bool Serve(const PeerRequest& request, PeerReply& reply);

  struct Job;

 private:
  PeerReply Open(const std::string& kind, const std::string& body);
  // The form's answer from a client of the user; the folder must be theirs to write.
  PeerReply Answer(Job& job, const std::string& body, uid_t user);
  // The form as the job holds it, with the result of the folder last answered.
  PeerReply Form(Job& job, int error);
  // Looks the product up and starts the update of the folder.
  PeerReply Run(Job& job, const std::string& folder);
  PeerReply Report(Job& job);
  // What the shortcut option promises on this desktop: the game in the
  // user's application menu. False when the entry could not be written.
  bool AddMenuEntry(const Job& job) const;
  PeerReply Abort(const std::string& uri);
  void Release();

  InstallSettings settings_;
  InstalledGames* installed_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  int next_ = 1;
};

}  // namespace peers::agent
