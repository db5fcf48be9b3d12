#include "src/Bootstrapper/core/AgentLog.h"

#include "base/log/qhav/Level.h"

namespace Bootstrapper {

qhav::log::Channel& AgentLogChannel() {
  static qhav::log::Channel channel("BSAgentManager", qhav::log::LEVEL_DEBUG, 0);
  return channel;
}

}  // namespace Bootstrapper
