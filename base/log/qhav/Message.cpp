/*
 * Gathers one log statement into an Entry: the constructors fill in channel, time, level and
 * context value, insertions collect the text, and the destructor dispatches the result.
 */
#include "base/log/qhav/Message.h"

#include "base/log/qhav/Formatting.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/ThreadState.h"

namespace qhav::log {

Message::Message(const Channel& channel, int level)
    : m_context(IsEnabled() ? &ThreadState::Current().contextValue : nullptr) {
  m_entry.channel = channel.Name();
  m_entry.timestamp = FormatTimestamp();
  m_entry.level = level;
  // While logging is disabled the pointer is null and the channel's own value is used, such as 42
  // for a channel created with 42.
  m_entry.contextValue = m_context != nullptr ? *m_context : channel.ContextValue();
}

Message::Message(const Channel& channel, int level, const char* sourceFile, int line) : Message(channel, level) {
  if (sourceFile != nullptr) {
    m_entry.sourceFile = sourceFile;
  }
  m_entry.line = line;
}

Message::~Message() {
  m_entry.text = std::move(m_stream).str();
  DispatchEntry(GetSinkRegistry(), m_entry);
  if (m_context != nullptr) {
    *m_context = m_entry.contextValue;
  }
}

Message& Message::AppendCString(const char* text) {
  m_stream << (text != nullptr ? text : "(null)");
  return *this;
}

}  // namespace qhav::log
