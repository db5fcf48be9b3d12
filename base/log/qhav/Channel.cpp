#include "base/log/qhav/Channel.h"

#include "base/log/qhav/Level.h"
#include "base/log/qhav/internal/LevelSettings.h"

namespace qhav::log {

Channel::Channel(const char* name, int defaultLevel, int contextValue)
    : m_name(name), m_settingsHandle(nullptr), m_contextValue(contextValue) {
  m_settingsKey = std::string("Log.Source.") + name;
  internal::OfferDefaultLevel(m_settingsKey.c_str(), defaultLevel);
  m_settingsHandle = internal::GetLevelHandle(m_settingsKey.c_str());
}

int Channel::GetLevel(const Channel& channel) {
  if (channel.m_settingsHandle != nullptr) {
    return internal::ReadLevel(channel.m_settingsHandle);
  }
  return internal::LookupLevel(channel.m_settingsKey.c_str());
}

Channel& MainChannel() {
  // Built on first use so that other static initializers may log into it.
  static Channel* const channel = new Channel("Main", LEVEL_NOISE, 0);
  return *channel;
}

namespace {
// Registers the channel before main like every other channel.
[[maybe_unused]] const Channel& g_mainRegistered = MainChannel();
}  // namespace

}  // namespace qhav::log
