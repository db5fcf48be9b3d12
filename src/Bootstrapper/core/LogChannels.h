#pragma once

#include "base/log/qhav/Channel.h"

namespace Bootstrapper {

// "BSAgentManager": the program's side of its session with the Agent.
qhav::log::Channel& AgentLogChannel();

}  // namespace Bootstrapper
