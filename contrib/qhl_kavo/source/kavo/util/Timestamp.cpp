/*
 * Converts between ISO-style UTC text and 32-bit seconds since 1970. ParseTimestamp reads
 * fixed-width fields through a moving cursor and hands them to TmToEpoch, which counts days
 * without the C library's time-zone settings; FormatTimestamp goes the other way through gmtime_r.
 */
#include "kavo/Timestamp.h"

#include <cstdio>
#include <cstring>

#include "base/log/crv/Record.h"

namespace kavo {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `digits` decimal digits; the cursor moves over those read.
bool ReadNumber(const char*& p, int digits, int low, int high, int* out) {
  int value = 0;
  for (int i = 0; i < digits; ++i) {
    // The terminating NUL is no digit, so short text stops here and is not read past its end.
    if (!IsDigit(*p)) return false;
    value = value * 10 + (*p++ - '0');
  }
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// The cursor moves on failure too, to where reading stopped, while *seconds is written only on
// success. Separators are optional, as are the time and, within it, minutes and seconds.
bool ParseTimestamp(const char** cursor, uint32_t* seconds) {
  const char* p = *cursor;
  std::tm t{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = ReadNumber(p, 4, 1900, 3000, &year);
  if (ok && *p == '-') ++p;
  ok = ok && ReadNumber(p, 2, 1, 12, &month);
  if (ok && *p == '-') ++p;
  ok = ok && ReadNumber(p, 2, 1, 31, &day);
  if (ok && (*p == 'T' || *p == 't')) {
    ++p;
    ok = ReadNumber(p, 2, 0, 23, &hour);
    if (ok && *p == ':') ++p;
    if (ok && IsDigit(*p)) {
      ok = ReadNumber(p, 2, 0, 59, &minute);
      if (ok && *p == ':') ++p;
      if (ok && IsDigit(*p)) ok = ReadNumber(p, 2, 0, 59, &second);
    }
  }
  if (ok) {
    // The sign is not consumed and the offset not applied: the fields count as UTC.
    if (*p == '+' || *p == '-') {
      CRV_LOG(crv::log::LEVEL_WARNING, "TimeUtil", "time-zone suffix ignored").Emit();
    } else if (*p == 'Z' || *p == 'z') {
      ++p;
    }
  }
  *cursor = p;
  if (!ok) return false;
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  *seconds = TmToEpoch(t);
  return true;
}

char* FormatTimestamp(char* buffer, uint32_t seconds) {
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm t{};
  gmtime_r(&when, &t);
  // 32-bit seconds end in 2106, so the text is always 20 characters.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  // Copies 20 characters and the NUL, so buffer needs 21 bytes.
  std::memcpy(buffer, text, 21);
  return buffer;
}

uint32_t TmToEpoch(const std::tm& time) {
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = time.tm_year + 1900;
  uint64_t days = 0;
  for (int y = 1970; y < year; ++y) days += IsLeapYear(y) ? 366 : 365;
  for (int m = 0; m < time.tm_mon && m < 12; ++m) days += kMonthDays[m] + (m == 1 && IsLeapYear(year) ? 1 : 0);
  // Days past the month's end roll over: 30 February 2014 adds 31 + 29 days and becomes 2 March.
  days += static_cast<uint64_t>(time.tm_mday - 1);
  uint64_t total = ((days * 24 + static_cast<uint64_t>(time.tm_hour)) * 60 + static_cast<uint64_t>(time.tm_min)) * 60 +
                   static_cast<uint64_t>(time.tm_sec);
  return static_cast<uint32_t>(total);
}

}  // namespace kavo
