#pragma once

// Log statements of the encoding layer. Formats use the library's conversions
// ("%s", "%d", "%x"), filled in order by the arguments; the line goes to the
// library's log core on the given channel.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "base/log/crv/Record.h"
#include "kavo/encoding/CoreTypes.h"

namespace kavo::encoding {

enum LogLevel { kLogNoise = 0, kLogDebug, kLogInfo, kLogWarning, kLogError, kLogFatal };

struct LogArg {
  enum Kind { kSigned, kUnsigned, kText } kind;
  int64_t s = 0;
  uint64_t u = 0;
  std::string text;
  LogArg(int v) : kind(kSigned), s(v) {}
  LogArg(long v) : kind(kSigned), s(v) {}
  LogArg(long long v) : kind(kSigned), s(v) {}
  LogArg(unsigned v) : kind(kUnsigned), u(v) {}
  LogArg(unsigned long v) : kind(kUnsigned), u(v) {}
  LogArg(unsigned long long v) : kind(kUnsigned), u(v) {}
  LogArg(const char* v) : kind(kText), text(v ? v : "(null)") {}
  LogArg(const std::string& v) : kind(kText), text(v) {}
};

// The record carries the caller's file and line.
void Log(LogLevel level, const char* channel, const char* format, std::initializer_list<LogArg> args = {},
         crv::log::SourcePlace where = crv::log::SourcePlace::current());

// Text forms used in messages.
std::string KeyHex(const uint8_t* bytes, size_t n);
std::string KeyHex(const Key& key);
std::string SpanText(const FileSpan& span);
const char* ErrorName(int code);

// Tests observe the lines the layer logs (level, channel, text).
using LogObserver = std::function<void(int, const char*, const std::string&)>;
void SetLogObserverForTesting(LogObserver observer);

}  // namespace kavo::encoding
