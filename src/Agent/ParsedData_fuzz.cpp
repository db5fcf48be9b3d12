// Reply bodies from the Agent are outside input: parsing and reading them
// must never crash, whatever arrives.
#include <cstddef>
#include <cstdint>

#include "src/Agent/AgentServer.h"
#include "src/Agent/Replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Agent::AgentResponse response;
  response.body.assign(data, data + size);
  Agent::ParsedData document;
  if (!Agent::AgentServer::ParseReply(response, document)) return 0;
  Agent::ServerData status;
  Agent::ParseGameStatus(document.Object(), status);
  Agent::MergeGameStatus(document.Object(), status);
  Agent::InstallProgressInfo progress;
  Agent::MergeInstallProgress(document.Object(), progress);
  Agent::GameSession session;
  for (const std::string& name : document.Names()) json::GetGameSession(document.Object(), name, session);
  std::string text;
  document.ToText(text);
  return 0;
}
