#pragma once

// The program log's channels of the bootstrapper core beside "Main", and the
// one statement macro for each.

#include "base/log/qhav/Channel.h"
#include "base/log/qhav/Message.h"

namespace Bootstrapper {

// "BSAgentManager": the program's side of its session with the Agent.
qhav::log::Channel& AgentLogChannel();
// "KavoProduct": the updater driven for the product.
qhav::log::Channel& ProductChannel();

}  // namespace Bootstrapper

#define AGENT_LOG(level) QHAV_LOG(::Bootstrapper::AgentLogChannel(), ::qhav::log::level)
#define PRODUCT_LOG(level) QHAV_LOG(::Bootstrapper::ProductChannel(), ::qhav::log::level)
