#pragma once

#include "peers/agent/AgentPeer.h"

namespace peers::agent {

// Listens on 127.0.0.1 and serves HTTP/1.1 requests, one thread per
// connection; returns the port, 0 on failure. With http "refuse" it only
// finds a port nothing listens on.
int StartHttpFront(AgentPeer* peer);

}  // namespace peers::agent
