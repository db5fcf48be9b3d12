#pragma once
// The records behind a server set: one per server, one per address of a
// server (a host), and the short-lived range entries the active download
// leaves in a host. Host fields are touched only on the dispatcher's thread.

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/lock/RefCounted.h"
#include "contrib/qhl_url/URL.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/downloader/DownloadServerInfo.h"
#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/shared/BackoffState.h"
#include "qhl_dl2/shared/Clock.h"
#include "qhl_dl2/shared/ThroughputMeter.h"

namespace qhl {

class Fetcher;
class StandardDownloadServerSet;

namespace detail {

class DlServerInfo;

struct DlRangeEntry {
  URL resource;  // path and query only
  uint64_t offset = 0;
  uint64_t size = kDownloadSizeUnknown;
  TimePoint expiry = 0;

  static DlRangeEntry For(const DownloadRequest& request, uint64_t offset, uint64_t size, TimePoint expiry);
  // Same path and query, and overlapping ranges (all ones reaches the end).
  bool Overlaps(const DownloadRequest& request) const;
};

struct DlHostInfo {
  DlServerInfo* server = nullptr;
  NetworkAddress address;
  ThroughputMeter meter;
  BackoffState backoff;
  bool eligible = false;
  std::list<DlRangeEntry> exclusions;  // not-found / access-denied answers
  std::list<DlRangeEntry> served;      // ranges served to retry downloads
  uint32_t runningFetches = 0;
  // Running fetches whose answer has all arrived, and whether any fetch here
  // has got that far.
  uint32_t finishing = 0;
  bool answered = false;
  uint64_t id = 0;
  uint32_t orderKey = 0;

  // Drops expired entries; clears the server's bad mark once no host of it
  // has a served range left.
  void Prune(TimePoint now);
  std::string AddressText() const;
  // With every running fetch answered, the fetcher likely holds an idle
  // kept-alive connection to the host.
  bool LikelyIdle() const { return answered && runningFetches == finishing; }
};

// Two addresses are one host when family, address bytes and port agree; the
// IPv6 scope does not count.
bool SameHost(const NetworkAddress& a, const NetworkAddress& b);

class DlServerInfo : public Corvanta::Lock::RefCounted, public DownloadServerInfo {
 public:
  DlServerInfo(const DownloadServerInfo& info, std::shared_ptr<Fetcher> fetcher,
               std::weak_ptr<StandardDownloadServerSet> set);
  // Writes the per-host performance summary.
  ~DlServerInfo() override;

  // New addresses become hosts; the newest `maxHosts` hosts are eligible.
  void AddAddresses(const std::vector<NetworkAddress>& addresses, bool proxy);

  std::shared_ptr<Fetcher> fetcher;
  bool proxied = false;
  bool ready = false;
  bool markedBad = false;
  std::list<DlHostInfo> hosts;  // oldest first
  std::weak_ptr<StandardDownloadServerSet> set;
  uint32_t rank = 0;
  uint32_t ordered = 0;
};

}  // namespace detail
}  // namespace qhl
