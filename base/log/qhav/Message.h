#pragma once

// One statement of the program log:
//
//   QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_INFO) << "Opened " << path;
//
// The channel's threshold is checked first, so a suppressed statement neither
// formats nor allocates. The message is dispatched to every sink when the
// statement ends.

#include <ostream>
#include <sstream>

#include "base/log/qhav/Channel.h"
#include "base/log/qhav/Entry.h"
#include "base/log/qhav/Level.h"

namespace qhav::log {

class Message {
 public:
  Message(const Channel& channel, int level);
  Message(const Channel& channel, int level, const char* sourceFile, int line);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  template <typename T>
  Message& operator<<(const T& value) {
    m_stream << value;
    return *this;
  }
  Message& operator<<(const char* text) { return AppendCString(text); }
  Message& operator<<(char* text) { return AppendCString(text); }
  Message& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    m_stream << manipulator;
    return *this;
  }

  // Writes "(null)" for a null pointer.
  Message& AppendCString(const char* text);

  std::ostream& Stream() { return m_stream; }
  const Entry& GetEntry() const { return m_entry; }

 private:
  int* m_context;  // the thread's context value; null while logging is disabled
  Entry m_entry;
  std::ostringstream m_stream;
};

}  // namespace qhav::log

#define QHAV_LOG(channel, level)                           \
  if (::qhav::log::Channel::GetLevel(channel) > (level)) { \
  } else                                                   \
    ::qhav::log::Message((channel), (level))

// A statement on the channel "Main", the program's own.
#define MAIN_LOG(level) QHAV_LOG(::qhav::log::MainChannel(), ::qhav::log::level)

#define QHAV_LOG_AT(channel, level, file, line)            \
  if (::qhav::log::Channel::GetLevel(channel) > (level)) { \
  } else                                                   \
    ::qhav::log::Message((channel), (level), (file), (line))
