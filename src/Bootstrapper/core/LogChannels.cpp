#include "src/Bootstrapper/core/LogChannels.h"

#include "base/log/qhav/Level.h"

namespace Bootstrapper {

qhav::log::Channel& AgentLogChannel() {
  static qhav::log::Channel channel("BSAgentManager", qhav::log::LEVEL_DEBUG, 0);
  return channel;
}

qhav::log::Channel& ProductChannel() {
  static qhav::log::Channel channel("KavoProduct", qhav::log::LEVEL_INFO, 0);
  return channel;
}

namespace {
// Created at static initialisation, as every channel of the program is.
[[maybe_unused]] const qhav::log::Channel& gProductChannel = ProductChannel();
}  // namespace

}  // namespace Bootstrapper
