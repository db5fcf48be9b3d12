#pragma once

#include <string>

#include "peers/agent/AgentPeer.h"

namespace peers::agent {

// Serves the same requests over the Agent's named pipe on a thread of its own.
bool StartPipeFront(AgentPeer* peer, const std::string& pipeName);

}  // namespace peers::agent
