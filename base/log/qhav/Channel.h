#pragma once

#include <string>

namespace qhav::log {

// A named log source. Each is a static object of the subsystem that owns it;
// its threshold comes from the level-setting store, not from the default
// level given here.
class Channel {
 public:
  Channel(const char* name, int defaultLevel, int contextValue);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const char* Name() const { return m_name; }
  int ContextValue() const { return m_contextValue; }

  // The threshold: statements below it build no message.
  static int GetLevel(const Channel& channel);

 private:
  const char* m_name;
  const void* m_settingsHandle;
  int m_contextValue;
  std::string m_settingsKey;  // "Log.Source." + name, built once
};

// The channel of the bootstrapper core, the user interface and the bridge
// from the C-style core.
Channel& MainChannel();

}  // namespace qhav::log
