/*
 * Turns attribute lines into typed manifest items, writes items back as text, and shapes a
 * server's usage over the day. A ParseAttribute that does not know a name returns false, so its
 * caller can tell an unknown attribute from a stored one. The Write methods append to one caller's
 * buffer through AppendLine. AddTimeslot cuts a slot into intervals for AddInterval, and UsageAt
 * reads the resulting schedule, counting on ascending times.
 */
#include "base/streaming/manifest/ManifestItems.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/string/Compare.h"
#include "base/string/Copy.h"
#include "base/time/Time.h"

namespace Corvanta::Streaming::Manifests {
namespace {

bool Is(const char* name, const char* attribute) { return String::CompareNoCase(name, attribute) == 0; }

// One line formatted on its own, then appended with truncation.
__attribute__((format(printf, 3, 4))) void AppendLine(char* buffer, size_t size, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Here size is the whole size of the buffer, the same for every line, not the room left.
  Corvanta::String::Append(buffer, line, size);
}

}  // namespace

bool ManifestItem::ParseAttribute(const char*, const char*) { return false; }

// Timeslots and parameters do not override this, so they leave no lines in a written manifest.
void ManifestItem::Write(char*, size_t) const {}

// A repeated tag or validserver adds to its list; a repeat of another attribute replaces the
// earlier value.
bool FileItem::ParseAttribute(const char* attribute, const char* value) {
  if (Is(attribute, "name"))
    name = value;
  else if (Is(attribute, "size"))
    size = std::atoll(value);
  else if (Is(attribute, "fileversion"))
    fileVersion = std::atoi(value);
  else if (Is(attribute, "flags"))
    flags = std::atoi(value);
  else if (Is(attribute, "path"))
    path = value;
  else if (Is(attribute, "transportitem"))
    transportItem = value;
  else if (Is(attribute, "validserver"))
    validServers.emplace_back(value);
  else if (Is(attribute, "priority"))
    priority = std::atoi(value);
  else if (Is(attribute, "tag"))
    tags.emplace_back(value);
  else
    return false;
  return true;
}

void FileItem::Write(char* buffer, size_t size_) const {
  // This is the file's size, not the buffer's size_: a file without a size is left out of the
  // text.
  if (size <= 0) return;
  AppendLine(buffer, size_, "file=%s\r\n", itemName.c_str());
  AppendLine(buffer, size_, "\tname=%s\r\n", name.c_str());
  AppendLine(buffer, size_, "\tsize=%lld\r\n", static_cast<long long>(size));
  AppendLine(buffer, size_, "\tfileversion=%d\r\n", fileVersion);
  AppendLine(buffer, size_, "\tflags=%d\r\n", flags);
  AppendLine(buffer, size_, "\tpath=%s\r\n", path.c_str());
  if (!transportItem.empty()) AppendLine(buffer, size_, "\ttransportitem=%s\r\n", transportItem.c_str());
  // The default of -1 means no priority was given; 0 is a given priority and is written.
  if (priority >= 0) AppendLine(buffer, size_, "\tpriority=%d\r\n", priority);
  for (const std::string& tag : tags) AppendLine(buffer, size_, "\ttag=%s\r\n", tag.c_str());
}

bool ServerItem::ParseAttribute(const char* attribute, const char* value) {
  if (Is(attribute, "location"))
    location = value;
  else if (Is(attribute, "timeslotid"))
    timeslotIds.emplace_back(value);
  else if (Is(attribute, "maxretry"))
    maxRetry = std::atoi(value);
  else if (Is(attribute, "candeactivate"))
    canDeactivate = std::atoi(value);
  else
    return false;
  return true;
}

// Writes just the name and location, so the other settings read back as defaults: maxretry=2 comes
// back as 5.
void ServerItem::Write(char* buffer, size_t size) const {
  AppendLine(buffer, size, "server=%s\r\n", itemName.c_str());
  AppendLine(buffer, size, "\tlocation=%s\r\n", location.c_str());
}

int ServerItem::UsageAt(int64_t timeOfDay) const {
  if (!active) return 0;
  int usage = 0;
  // The last point at or before the time wins. With 10 from 0:00, 100 from 6:00 and 10 from 22:00,
  // noon stops at the 22:00 point and gives 100.
  for (const SchedulePoint& point : schedule) {
    if (point.first > timeOfDay) break;
    usage = point.second;
  }
  return usage;
}

bool ServerPathItem::ParseAttribute(const char* attribute, const char* value) {
  if (!Is(attribute, "path")) return false;
  path = value;
  return true;
}

void ServerPathItem::Write(char* buffer, size_t size) const {
  AppendLine(buffer, size, "serverpath=%s\r\n", itemName.c_str());
  AppendLine(buffer, size, "\tpath=%s\r\n", path.c_str());
}

bool TimeslotItem::ParseAttribute(const char* attribute, const char* value) {
  if (Is(attribute, "starttime"))
    startTime = ParseTimeOfDay(value);
  else if (Is(attribute, "endtime"))
    endTime = ParseTimeOfDay(value);
  else if (Is(attribute, "usage"))
    usage = std::atoi(value);
  else
    return false;
  return true;
}

bool TransportItem::ParseAttribute(const char* attribute, const char* value) {
  if (Is(attribute, "md5size"))
    values.md5Size = std::atoi(value);
  else if (Is(attribute, "splitsize"))
    values.splitSize = std::atoi(value);
  else
    return false;
  return true;
}

void TransportItem::Write(char* buffer, size_t size) const {
  AppendLine(buffer, size, "transport=%s\r\n", itemName.c_str());
  AppendLine(buffer, size, "\tmd5size=%d\r\n", values.md5Size);
  AppendLine(buffer, size, "\tsplitsize=%d\r\n", values.splitSize);
}

bool ParameterItem::ParseAttribute(const char* attribute, const char* text) {
  if (!Is(attribute, "value")) return false;
  value = text;
  return true;
}

int64_t ParseTimeOfDay(const char* text) {
  int hours = 0, minutes = 0;
  if (std::sscanf(text, "%d:%d", &hours, &minutes) < 1) return 0;
  // Out-of-range values stay within a day's reach of the clock's range.
  if (hours < -100000 || hours > 100000) hours = 0;
  if (minutes < -6000000 || minutes > 6000000) minutes = 0;
  // 8:30 gives 30600 s, or 30600000000000 ns. With both values at their limits the sum is 720
  // million seconds, 7.2e17 ns, which still fits in 64 bits.
  return (int64_t(hours) * 3600 + int64_t(minutes) * 60) * Corvanta::Time::kNsPerSecond;
}

void AddTimeslot(std::vector<SchedulePoint>* schedule, const TimeslotItem& slot) {
  if (slot.startTime == slot.endTime) {
    // Equal times mean the whole day, so what earlier slots set is dropped.
    schedule->clear();
    AddInterval(schedule, {0, slot.usage}, false, 0);
  } else if (slot.endTime < slot.startTime) {
    // The slot crosses midnight and is laid down in two parts. On a fresh schedule, 22:00 to 6:00
    // at usage 10 first gives 10 from 0:00 and 100 from 6:00, then adds 10 from 22:00.
    AddInterval(schedule, {0, slot.usage}, true, slot.endTime);
    AddInterval(schedule, {slot.startTime, slot.usage}, false, 0);
  } else {
    AddInterval(schedule, {slot.startTime, slot.usage}, true, slot.endTime);
  }
}

void AddInterval(std::vector<SchedulePoint>* schedule, SchedulePoint point, bool hasEnd, int64_t end) {
  auto& points = *schedule;
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i].first < point.first) continue;
    points.insert(points.begin() + static_cast<ptrdiff_t>(i), point);
    size_t p = i + 1;
    points[p].first = hasEnd ? end : 0;
    // Points inside the interval are swallowed, and the last one's usage holds from the end.
    // Laying 8:00 to 18:00 at 50 over 100 from 0:00, 0 from 9:00 and 100 from 17:00 moves the 9:00
    // point to 18:00, then absorbs the 17:00 one, leaving 100 from 18:00.
    while (p + 1 < points.size() && points[p + 1].first <= points[p].first) {
      points[p].second = points[p + 1].second;
      points.erase(points.begin() + static_cast<ptrdiff_t>(p + 1));
    }
    return;
  }
  points.push_back(point);
  if (hasEnd) points.emplace_back(end, 100);
}

}  // namespace Corvanta::Streaming::Manifests
