/*
 * Sends each log line to two places: an optional observer, which gets finished text, and the log
 * core, which gets the format and typed arguments as a record. The observer is shared by the whole
 * process and guarded by a mutex. The remaining functions turn keys, spans and error codes into
 * text for such lines.
 */
#include "kavo/game/encoding/internal/Log.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "base/hash/Hex.h"
#include "base/log/crv/Record.h"

namespace kavo::encoding {
namespace {

// A function-local static is built on first use, so logging during static initialisation finds it
// ready.
std::mutex& ObserverMutex() {
  static std::mutex m;
  return m;
}
LogObserver& Observer() {
  static LogObserver o;
  return o;
}

// The argument's kind decides the rendering and conv only selects hex, so a signed -1 under 'x'
// gives sixteen f digits.
std::string Render(const LogArg& a, char conv) {
  char buf[32];
  switch (a.kind) {
    case LogArg::kText:
      return a.text;
    case LogArg::kSigned:
      if (conv == 'x')
        std::snprintf(buf, sizeof buf, "%" PRIx64, static_cast<uint64_t>(a.s));
      else
        std::snprintf(buf, sizeof buf, "%" PRId64, a.s);
      return buf;
    case LogArg::kUnsigned:
      std::snprintf(buf, sizeof buf, conv == 'x' ? "%" PRIx64 : "%" PRIu64, a.u);
      return buf;
  }
  return {};
}

// The observer's copy of the line, rendered the way the log core renders it.
std::string RenderLine(const char* format, std::initializer_list<LogArg> args) {
  std::string text;
  auto arg = args.begin();
  for (const char* p = format; *p; ++p) {
    if (*p == '%' && p[1] == '%') {
      text += '%';
      ++p;
    } else if (*p == '%' && (p[1] == 's' || p[1] == 'd' || p[1] == 'x' || p[1] == 'f')) {
      // A placeholder with no argument left prints nothing.
      if (arg != args.end()) text += Render(*arg++, p[1]);
      ++p;
    } else {
      text += *p;
    }
  }
  // Surplus arguments are appended: "a %d" with 1 and 2 gives "a 1; 2".
  for (; arg != args.end(); ++arg) text += "; " + Render(*arg, 'd');
  return text;
}

}  // namespace

void Log(LogLevel level, const char* channel, const char* format, std::initializer_list<LogArg> args,
         crv::log::SourcePlace where) {
  LogObserver observer;
  {
    // The observer is copied under the lock and called outside it, so it may log or replace itself
    // without deadlock. A call already under way can still reach an observer that has just been
    // replaced.
    std::lock_guard<std::mutex> lock(ObserverMutex());
    observer = Observer();
  }
  if (observer) observer(level, channel, RenderLine(format, args));

  crv::log::Record record(level, channel, format, where);
  for (const LogArg& a : args) {
    switch (a.kind) {
      case LogArg::kText:
        record.AddString(a.text.c_str());
        break;
      case LogArg::kSigned:
        record.AddInt64(a.s);
        break;
      case LogArg::kUnsigned:
        record.AddUInt64(a.u);
        break;
    }
  }
  record.Emit();
}

void SetLogObserverForTesting(LogObserver observer) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  Observer() = std::move(observer);
}

std::string KeyHex(const uint8_t* bytes, size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += Corvanta::Hash::HexDigitLower(bytes[i] >> 4);
    // The whole byte is passed, so HexDigitLower must use its low four bits alone: 0xAB gives
    // "ab".
    s += Corvanta::Hash::HexDigitLower(bytes[i]);
  }
  return s;
}

std::string KeyHex(const Key& key) { return KeyHex(KeyBytes(key), KeyLength(key)); }

std::string SpanText(const FileSpan& span) {
  // Two 20-digit numbers and the fixed text take 55 characters plus the terminator.
  char buf[64];
  std::snprintf(buf, sizeof buf, "{offset=%" PRIu64 ",size=%" PRIu64 "}", span.offset, span.size);
  return buf;
}

const char* ErrorName(int code) { return GetErrorName(code); }

}  // namespace kavo::encoding
