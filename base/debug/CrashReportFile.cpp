/*
 * Creates the crash report and writes framed records and plain text to it with direct system
 * calls, keeping its working data in static and stack buffers. Local time is prepared ahead:
 * PrepareCrashTimestamp tabulates the zone's offsets through localtime_r, and while crashing
 * CrashTimestamp needs just a table lookup and integer arithmetic. The application folder should
 * also be set beforehand, since Open builds the report's path from it. Both write paths raise one
 * shared counter, which the crashed thread polls to tell a slow report from a stuck one.
 */
#include "base/debug/CrashReportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/debug/ReportFolder.h"
#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {
namespace {

char g_applicationFolder[CrashReportFile::kPathBytes];

// Offsets from UTC by the time they take effect. Filled before a crash, read
// while crashing: a new list goes into the table not in use, which is then
// published, so a crash during a refresh reads a whole list.
struct OffsetChange {
  time_t from;
  long offset;
};
// The first entry holds the starting offset, which leaves room for 15 changes.
constexpr size_t kMaxOffsetChanges = 16;
constexpr time_t kOffsetHorizon = 2 * 366 * 86400;
struct OffsetTable {
  OffsetChange changes[kMaxOffsetChanges];
  size_t count;
};
OffsetTable g_offsetTables[2];
std::atomic<OffsetTable*> g_offsets{nullptr};
// Holds "YYYY-MM-DD HH.MM.SS", 19 characters and the terminator.
char g_timestamp[20];
std::atomic<bool> g_timestampMade{false};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long days, int* year, int* month, int* day) {
  // Counts from 0000-03-01 in eras of 400 years (146097 days). Years start in March, so the leap
  // day comes last and January and February are moved to the next year at the end. Day 0 becomes
  // 719468: era 4, year 1969, day 306 of it, hence month 10 from March, 1970-01-01.
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = unsigned(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = (long long)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = int(y + (m <= 2));
  *month = int(m);
  *day = int(d);
}

}  // namespace

void SetApplicationFolder(const char* folder) { SafeCopy(g_applicationFolder, sizeof g_applicationFolder, folder); }
const char* ApplicationFolder() { return g_applicationFolder; }

namespace {
std::atomic<unsigned long> g_reportWrites{0};
}  // namespace

unsigned long ReportWrites() { return g_reportWrites.load(std::memory_order_relaxed); }

bool WriteReportFile(int fd, const void* data, size_t length) {
  if (fd < 0) return false;
  ssize_t n;
  do n = write(fd, data, length);
  while (n < 0 && errno == EINTR);
  // Failed and short writes count too: WaitForReport looks for a changed count, not for success.
  g_reportWrites.fetch_add(1, std::memory_order_relaxed);
  return n == ssize_t(length);
}

namespace {

long OffsetAt(time_t when) {
  struct tm local;
  return localtime_r(&when, &local) ? local.tm_gmtoff : 0;
}

}  // namespace

void PrepareCrashTimestamp(time_t from) {
  // Before the first call g_offsets is null, and the first table is chosen.
  OffsetTable* table = g_offsets.load() == &g_offsetTables[0] ? &g_offsetTables[1] : &g_offsetTables[0];
  OffsetChange* changes = table->changes;
  size_t n = 0;
  long current = OffsetAt(from);
  changes[n++] = OffsetChange{from, current};
  // Zones change at most a few times a year and never twice within a day:
  // a daily look finds each change, a bisection its second.
  for (time_t day = from; day < from + kOffsetHorizon && n < kMaxOffsetChanges; day += 86400) {
    time_t next = day + 86400;
    if (OffsetAt(next) == current) continue;
    time_t low = day, high = next;  // OffsetAt(low) == current != OffsetAt(high)
    while (high - low > 1) {
      time_t middle = low + (high - low) / 2;
      (OffsetAt(middle) == current ? low : high) = middle;
    }
    current = OffsetAt(high);
    changes[n++] = OffsetChange{high, current};
  }
  table->count = n;
  g_offsets.store(table, std::memory_order_release);
}

void PrepareCrashTimestamp() { PrepareCrashTimestamp(time(nullptr)); }

long CrashUtcOffset(time_t when) {
  const OffsetTable* table = g_offsets.load(std::memory_order_acquire);
  if (!table) return 0;
  // Times before the first entry take its offset, and times past the last change keep the last
  // one.
  long offset = table->changes[0].offset;
  for (size_t i = 1; i < table->count && table->changes[i].from <= when; ++i) offset = table->changes[i].offset;
  return offset;
}

void FormatCrashTimestamp(time_t when, long utcOffsetSeconds, char* buffer, size_t size) {
  long long t = (long long)when + utcOffsetSeconds;
  // Rounds down for negative times, so that secs stays within 0 to 86399: t = -1 gives day -1 and
  // 23.59.59.
  long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  long long secs = t - days * 86400;
  int year, month, day;
  CivilFromDays(days, &year, &month, &day);
  SafeFormat(buffer, size, "%04d-%02d-%02d %02d.%02d.%02d", year, month, day, int(secs / 3600), int(secs / 60 % 60),
             int(secs % 60));
}

const char* CrashTimestamp() {
  // The first call fixes the text for the life of the process; later reports get the same name.
  if (!g_timestampMade.load(std::memory_order_acquire)) {
    time_t now = time(nullptr);
    FormatCrashTimestamp(now, CrashUtcOffset(now), g_timestamp, sizeof g_timestamp);
    g_timestampMade.store(true, std::memory_order_release);
  }
  return g_timestamp;
}

bool CrashReportFile::Open() {
  Close();
  const char* base = g_applicationFolder;
  size_t baseLength = strlen(base);
  char name[64];
  SafeFormat(name, sizeof name, "%s Crash.txt", CrashTimestamp());
  // The length test keeps an empty folder from being indexed at -1.
  SafeFormat(path_, sizeof path_, "%s%s%s/%s", base, baseLength && base[baseLength - 1] == '/' ? "" : "/",
             kReportsFolderName, name);
  int folder = OpenReportFolder(base, kReportsFolderName);
  fd_ = CreateReportFile(folder, name);
  if (folder >= 0) close(folder);
  return fd_ >= 0;
}

bool CrashReportFile::WriteRecord(const char* key, const char* value, size_t length) {
  if (fd_ < 0) return false;
  size_t keyLength = strlen(key);
  iovec parts[] = {
      {const_cast<char*>("<"), 1},         {const_cast<char*>(key), keyLength}, {const_cast<char*>(":>\r\n"), 4},
      {const_cast<char*>(value), length},  {const_cast<char*>("\r\n<:"), 4},    {const_cast<char*>(key), keyLength},
      {const_cast<char*>(">\r\n\r\n"), 5},
  };
  // Must equal the sum of the parts, or a complete write is reported as failed. Key "A" with value
  // "b" makes 17 bytes.
  size_t total = 1 + keyLength + 4 + length + 4 + keyLength + 5;
  ssize_t n;
  do n = writev(fd_, parts, sizeof parts / sizeof parts[0]);
  while (n < 0 && errno == EINTR);
  g_reportWrites.fetch_add(1, std::memory_order_relaxed);
  return n == ssize_t(total);
}

bool CrashReportFile::WriteRecord(const char* key, const char* value) {
  return WriteRecord(key, value ? value : "", value ? strlen(value) : 0);
}

bool CrashReportFile::WriteText(const char* text, size_t length) { return WriteReportFile(fd_, text, length); }

bool CrashReportFile::WriteText(const char* text) { return WriteText(text, strlen(text)); }

void CrashReportFile::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close harmless: the number may by then belong to another open file.
  fd_ = -1;
}

}  // namespace Corvanta::Debug
