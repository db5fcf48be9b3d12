#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/streaming/transport/Transport.h"

namespace Corvanta::Streaming::Manifests {

// One item of a manifest: declared by a "kind=name" line, filled by the
// attribute lines that follow (names compared ignoring case, values kept as
// written).
class ManifestItem {
 public:
  virtual bool ParseAttribute(const char* name, const char* value);
  // Appends the item's lines to the buffer (bounded, always terminated).
  virtual void Write(char* buffer, size_t size) const;
  virtual ~ManifestItem() = default;

  std::string itemName;
};

class FileItem : public ManifestItem {
 public:
  bool ParseAttribute(const char* name, const char* value) override;
  void Write(char* buffer, size_t size) const override;

  std::string name;
  std::string path;
  std::string localPath;   // absolute, '/' separators
  std::string remotePath;  // path + name, filled by the listings
  std::string transportItem;
  int64_t size = 0;
  const Transport::TransportValues* transport = nullptr;
  int flags = 0;
  bool enabled = true;
  int fileVersion = 0;
  int priority = -1;
  std::vector<std::string> validServers;
  std::vector<std::string> tags;
};

// A time of day (ns after 00:00 of 2000-01-01) and the usage from then on.
using SchedulePoint = std::pair<int64_t, int>;

class ServerItem : public ManifestItem {
 public:
  ServerItem() { schedule.emplace_back(0, 100); }
  bool ParseAttribute(const char* name, const char* value) override;
  void Write(char* buffer, size_t size) const override;
  // 0 when inactive or before the first change point.
  int UsageAt(int64_t timeOfDay) const;

  std::string location;
  std::vector<std::string> timeslotIds;
  std::vector<SchedulePoint> schedule;
  int useCount = 0;
  int canDeactivate = 0;
  int maxRetry = 5;
  bool active = true;
};

class ServerPathItem : public ManifestItem {
 public:
  bool ParseAttribute(const char* name, const char* value) override;
  void Write(char* buffer, size_t size) const override;

  std::string path;
};

// A slot without times covers the whole day at full usage.
class TimeslotItem : public ManifestItem {
 public:
  bool ParseAttribute(const char* name, const char* value) override;

  int64_t startTime = 0;
  int64_t endTime = 0;
  int usage = 100;
};

// Without sizes the transport refuses the item's files.
class TransportItem : public ManifestItem {
 public:
  bool ParseAttribute(const char* name, const char* value) override;
  void Write(char* buffer, size_t size) const override;

  Transport::TransportValues values;
};

class ParameterItem : public ManifestItem {
 public:
  bool ParseAttribute(const char* name, const char* value) override;

  std::string value;
};

// "H:M" as a time of day; 0 for text that does not read.
int64_t ParseTimeOfDay(const char* text);
void AddTimeslot(std::vector<SchedulePoint>* schedule, const TimeslotItem& timeslot);
void AddInterval(std::vector<SchedulePoint>* schedule, SchedulePoint point, bool hasEnd, int64_t end);

}  // namespace Corvanta::Streaming::Manifests
