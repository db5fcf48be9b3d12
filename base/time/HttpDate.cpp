// Reading the three date forms of HTTP headers into a Corvanta::Time.

#include <cstring>

#include "base/string/Compare.h"
#include "base/time/Time.h"

namespace Corvanta {
namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Longest text worth looking at; every valid form is far shorter.
constexpr size_t kMaxHttpDateLength = 64;

// Field offsets of each form: "Sun Nov  6 08:49:37 1994".
constexpr size_t kAscDay = 8, kAscMonth = 4, kAscTime = 11, kAscYear = 20, kAscLength = 24;
// "Sun, 06 Nov 1994 08:49:37 GMT" (the zone is not checked).
constexpr size_t kRfc1123Day = 5, kRfc1123Month = 8, kRfc1123Time = 17, kRfc1123Year = 12,
                 kRfc1123Length = kRfc1123Time + 8;
// ", 06-Nov-94 08:49:37 GMT", counted from the comma.
constexpr size_t kRfc850Day = 2, kRfc850Month = 5, kRfc850Year = 9, kRfc850Time = 12, kRfc850Length = 24;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of at most `width` characters at `at`, after optional blanks;
// -1 when no digit follows.
int ParseNumber(const char* s, size_t at, size_t width) {
  size_t i = at, end = at + width;
  while (i < end && s[i] == ' ') ++i;
  if (i == end || !IsDigit(s[i])) return -1;
  int value = 0;
  for (; i < end && IsDigit(s[i]); ++i) value = value * 10 + (s[i] - '0');
  return value;
}

int ParseMonth(const char* s) {
  for (int i = 0; i < 12; ++i) {
    if (String::CompareNoCase(s, kMonthNames[i], 3) == 0) return i + 1;
  }
  return -1;
}

// "hh:mm:ss"
bool ParseClock(const char* s, Time::Fields* f) {
  for (int i = 0; i < 8; ++i) {
    bool colon = (i == 2 || i == 5);
    if (colon ? s[i] != ':' : !IsDigit(s[i])) return false;
  }
  f->hour = (s[0] - '0') * 10 + (s[1] - '0');
  f->minute = (s[3] - '0') * 10 + (s[4] - '0');
  f->second = (s[6] - '0') * 10 + (s[7] - '0');
  return true;
}

// Year at `at`; a field whose third character is not a digit is a two-digit year.
int ParseYear(const char* s, size_t at, size_t available) {
  size_t width = available - at < 4 ? available - at : 4;
  int year = ParseNumber(s, at, width);
  if (year < 0) return -1;
  if (width < 3 || !IsDigit(s[at + 2])) year += year < 69 ? 2000 : 1900;
  return year;
}

}  // namespace

Time Time::ParseHttpDate(const char* text) {
  const Time kFailure(0);
  if (!text) return kFailure;
  // Every offset below is checked against this length first, so a short
  // text never makes us read past its terminator.
  size_t length = strnlen(text, kMaxHttpDateLength + 1);
  if (length < 4 || length > kMaxHttpDateLength) return kFailure;

  const char* s = text;
  size_t day, month, clock, year, end;
  if (s[3] == ' ') {
    if (length < kAscLength) return kFailure;
    day = kAscDay, month = kAscMonth, clock = kAscTime, year = kAscYear, end = kAscLength;
  } else if (s[3] == ',') {
    if (length < kRfc1123Length) return kFailure;
    day = kRfc1123Day, month = kRfc1123Month, clock = kRfc1123Time, year = kRfc1123Year, end = kRfc1123Time;
  } else {
    const char* comma = static_cast<const char*>(std::memchr(s, ',', length));
    if (!comma || static_cast<size_t>(s + length - comma) != kRfc850Length) return kFailure;
    s = comma;
    length = kRfc850Length;
    day = kRfc850Day, month = kRfc850Month, clock = kRfc850Time, year = kRfc850Year, end = kRfc850Time;
  }

  Fields f;
  f.day = ParseNumber(s, day, 2);
  f.month = ParseMonth(s + month);
  f.year = ParseYear(s, year, end);
  if (f.day < 0 || f.month < 0 || f.year < 0 || !ParseClock(s + clock, &f)) return kFailure;
  f.nanosecond = 0;
  return FromFields(f);
}

}  // namespace Corvanta
