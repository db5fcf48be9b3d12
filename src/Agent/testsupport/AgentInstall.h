#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/pki/TestAuthority.h"

namespace Agent::testing {

// A private folder laid out as a machine with the Agent installed: the setup
// program's bundle, and the loopback Agent in a bundle signed by a test
// authority that the code-signature check is told to trust, under the shared
// data folder. Removes the folder and stops every Agent it started when destroyed.
class AgentInstall {
 public:
  AgentInstall();
  ~AgentInstall();
  AgentInstall(const AgentInstall&) = delete;
  AgentInstall& operator=(const AgentInstall&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Bundle() const { return bundle_; }    // …/Quillhaven/Agent/Agent.app
  const std::string& OwnPath() const { return ownPath_; }  // the setup program's bundle
  std::string PortFile() const { return Stem() + ".dat"; }
  std::string LaunchRecord() const;  // how the last Agent was started, "" when none was
  // Every request an Agent of this install answered: "<http|pipe> <method> <path>" lines.
  std::string Requests() const;
  // How many of them end with the text ("GET /game/g1").
  int RequestsEndingWith(const std::string& methodAndPath) const;
  // The same requests as "<method> <path> <body on one line>".
  std::string Bodies() const;
  // Until the process (one this install started) has ended; false when it
  // did not within a generous bound.
  bool WaitForExit(pid_t pid);
  // Options every start of the Agent takes, launches by the client included;
  // the Agent always trusts the install's test authority for the bundles it starts.
  void SetOptions(const std::vector<std::string>& options);
  // The signer of the install's bundles, for bundles a test adds.
  const peers::TestAuthority::Leaf& Signer() const { return signer_; }
  // Replaces the executable after signing, so the signature no longer holds.
  void Tamper();

  // The replies the loopback Agent gives, one "<method> <path> <status> …" line each.
  void Script(const std::string& text);
  // Starts the Agent from its bundle and waits until its port file names it;
  // the process id, or -1.
  pid_t Start(const std::vector<std::string>& arguments = {});
  void Stop(pid_t pid);
  // Stops whatever Agent the port file names (one a client launched).
  void StopListed();
  int Port() const;

 private:
  std::string Stem() const { return bundle_.substr(0, bundle_.size() - 4); }

  std::string root_, bundle_, ownPath_;
  std::unique_ptr<peers::TestAuthority> authority_;
  peers::TestAuthority::Leaf signer_;
  std::vector<pid_t> started_;
};

}  // namespace Agent::testing
