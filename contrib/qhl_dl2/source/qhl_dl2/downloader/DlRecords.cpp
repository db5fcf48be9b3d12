/*
 * Keeps the records of servers and their hosts. AddAddresses gives a server one host per new
 * address and picks the eligible ones, Overlaps tests a request against the range entries left in
 * a host, and Prune drops expired entries and, with the last of them, the server's bad mark. A
 * server's destructor logs what each host's meter gathered.
 */
#include "qhl_dl2/downloader/DlRecords.h"

#include <atomic>
#include <cstring>

#include "base/log/crv/AnalyticRecord.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl::detail {
namespace {

std::atomic<uint64_t> g_hostIds{0};

bool SameText(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

// End of a range; all ones reaches the end of the file.
uint64_t RangeEnd(uint64_t offset, uint64_t size) {
  if (size == kDownloadSizeUnknown || offset > kDownloadSizeUnknown - size) return kDownloadSizeUnknown;
  return offset + size;
}

}  // namespace

DlRangeEntry DlRangeEntry::For(const DownloadRequest& request, uint64_t offset, uint64_t size, TimePoint expiry) {
  return DlRangeEntry{URL::CopyComponents(request.path, URL::RESOURCE), offset, size, expiry};
}

bool DlRangeEntry::Overlaps(const DownloadRequest& request) const {
  if (!SameText(resource.Path(), request.path.Path())) return false;
  if (!SameText(resource.Query(), request.path.Query())) return false;
  // A whole-file entry matches even an empty request at offset 0, which the test below would miss
  // because 0 < 0 fails.
  if (offset == 0 && size == kDownloadSizeUnknown) return true;
  // Ranges are half-open: an entry of 100 bytes at 0 and a request starting at 100 only touch, as
  // 100 < 100 fails.
  return offset < RangeEnd(request.offset, request.size) && request.offset < RangeEnd(offset, size);
}

bool SameHost(const NetworkAddress& a, const NetworkAddress& b) {
  if (a.type != b.type || a.port != b.port) return false;
  return std::memcmp(a.address, b.address, a.type == NET_ADDR_INET4 ? 4 : 16) == 0;
}

void DlHostInfo::Prune(TimePoint now) {
  // The server's mark lasts while any entry that can set it, an exclusion or
  // a served range of one of its hosts, is still in force.
  bool hadEntries = !exclusions.empty() || !served.empty();
  exclusions.remove_if([now](const DlRangeEntry& e) { return e.expiry <= now; });
  served.remove_if([now](const DlRangeEntry& e) { return e.expiry <= now; });
  // Goes on only when this call dropped the host's last entry; pruning a host that had none leaves
  // the mark alone.
  if (!hadEntries || !exclusions.empty() || !served.empty()) return;
  // Expired entries of other hosts still hold the mark until those hosts are pruned too.
  for (const DlHostInfo& other : server->hosts)
    if (!other.exclusions.empty() || !other.served.empty()) return;
  server->markedBad = false;
}

std::string DlHostInfo::AddressText() const {
  char buffer[kNetworkAddressTextSize];
  return address.Format(buffer, sizeof buffer);
}

DlServerInfo::DlServerInfo(const DownloadServerInfo& info, std::shared_ptr<Fetcher> f,
                           std::weak_ptr<StandardDownloadServerSet> s)
    : DownloadServerInfo(info), fetcher(std::move(f)), set(std::move(s)) {}

DlServerInfo::~DlServerInfo() {
  for (const DlHostInfo& host : hosts) {
    char ip[64];
    host.address.Format(ip, sizeof ip);
    const ThroughputMeter& m = host.meter;
    int64_t micros = m.elapsed / 1000;
    // Bytes per second, or 0 when 1 ms or less was measured. For example, 500000 bytes in 250000
    // microseconds give 2000000.
    double average = micros > 1000 && m.bytes != 0 ? static_cast<double>(m.bytes) / micros * 1000000.0 : 0.0;
    crv::log::AnalyticRecord record(internal::LOG_INFO, "qhl_downloader", __FILE__, __LINE__,
                                    "|summary=performance%s%s%s%s");
    record.AddKeyValue(crv::log::KeyValue<const char*>{"hostname", url.Host() ? url.Host() : ""})
        .AddKeyValue(crv::log::KeyValue<const char*>{"hostip", ip})
        .AddKeyValue(crv::log::KeyValue<double>{"avgthroughput", average})
        .AddKeyValue(crv::log::KeyValue<unsigned long long>{"totalbytes", m.bytes});
    record.Emit();
  }
}

void DlServerInfo::AddAddresses(const std::vector<NetworkAddress>& addresses, bool proxy) {
  if (proxy) proxied = true;
  for (DlHostInfo& host : hosts) host.eligible = false;
  std::string serverText = url.ToString();
  for (const NetworkAddress& address : addresses) {
    bool known = false;
    // A known address keeps its record with meter, backoff and entries. Hosts added by this loop
    // are searched too, so a repeated address adds nothing.
    for (const DlHostInfo& host : hosts) known = known || SameHost(host.address, address);
    if (known) continue;
    DlHostInfo& host = hosts.emplace_back();
    host.server = this;
    host.address = address;
    host.meter.sampleTime = SteadyNow();
    host.id = ++g_hostIds;
    QHL_LOG(LOG_INFO, "Downloader", "adding %snetwork address %s for server %s", proxy ? "proxy " : "",
            host.AddressText(), serverText);
  }
  size_t eligible = maxHosts < 0 ? hosts.size() : static_cast<size_t>(maxHosts);
  // Walks back from the newest host: with 5 hosts and maxHosts 2 the last two become eligible,
  // with 0 none.
  for (auto it = hosts.rbegin(); it != hosts.rend() && eligible > 0; ++it, --eligible) it->eligible = true;
}

}  // namespace qhl::detail
