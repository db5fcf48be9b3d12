/*
 * Ties the members of a per-region version row to named text columns and finds rows by region. As
 * the columns belong to each object, copies take over only the rows and register their own.
 */
#include "kavo/info/VersionInfo.h"

namespace kavo {

VersionInfo::VersionInfo() { Register(); }

VersionInfo::VersionInfo(const VersionInfo& other) : SimpleManifest() {
  rows = other.rows;
  Register();
}

VersionInfo& VersionInfo::operator=(const VersionInfo& other) {
  if (this != &other) rows = other.rows;
  return *this;
}

void VersionInfo::Register() {
  using E = VersionInfoEntry;
  rw_.AddField("Region", &E::region, PSV_REQUIRED);
  rw_.AddField("BuildConfig", &E::buildConfig, PSV_REQUIRED);
  rw_.AddField("CDNConfig", &E::cdnConfig, PSV_REQUIRED);
  rw_.AddField("BuildId", &E::buildId, 0);
  rw_.AddField("VersionsName", &E::versionsName, 0);
  rw_.AddField("KeyRing", &E::keyRing, 0);
  rw_.AddField("ProductConfig", &E::productConfig, 0);
}

const VersionInfoEntry* VersionInfo::FindRegion(const char* name) const {
  for (const VersionInfoEntry& e : rows) {
    // A null name finds nothing; the test comes first because a string must not be compared with a
    // null pointer. Case matters, so 'EU' does not find 'eu'.
    if (name && e.region == name) return &e;
  }
  return nullptr;
}

uint64_t VersionInfo::GetSeqn() const { return GetSequenceNumber(Header()); }

}  // namespace kavo
