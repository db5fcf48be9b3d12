/*
 * Ties the columns of the CDN manifest to the fields of its rows, looks rows up by name and builds
 * their server URLs.
 */
#include "kavo/info/CDNInfo.h"

namespace kavo {

std::vector<std::string> CDNInfoEntry::GetServerUrls() const {
  return BuildServerUrls(servers, hosts, name, "CDNInfo");
}

CDNInfo::CDNInfo() { Register(); }

// Only the rows are taken over; the new object registers its own columns.
CDNInfo::CDNInfo(const CDNInfo& other) : SimpleManifest() {
  rows = other.rows;
  Register();
}

CDNInfo& CDNInfo::operator=(const CDNInfo& other) {
  if (this != &other) rows = other.rows;
  return *this;
}

void CDNInfo::Register() {
  using E = CDNInfoEntry;
  rw_.AddField("Name", &E::name, PSV_REQUIRED);
  rw_.AddField("Path", &E::path, PSV_REQUIRED);
  rw_.AddField("Hosts", &E::hosts, PSV_REQUIRED);
  rw_.AddField("Servers", &E::servers, 0);
  rw_.AddField("ConfigPath", &E::configPath, 0);
}

const CDNInfoEntry* CDNInfo::FindEntry(const char* name) const {
  for (const CDNInfoEntry& e : rows) {
    // The first match wins; a null name finds nothing.
    if (name && e.name == name) return &e;
  }
  return nullptr;
}

uint64_t CDNInfo::GetSeqn() const { return GetSequenceNumber(Header()); }

}  // namespace kavo
