/*
 * Keeps a table of installation rows and ties each row member to a named text column. Each
 * constructor registers the columns, so a table can be read or written as soon as it exists.
 * Lookups scan the rows from the front, and asking for no branch name finds the active row. Adding
 * an entry replaces a row of the same branch, while switching the active branch rewrites the flag
 * on every row. A helper builds a one-row table that is active from the start.
 */
#include "kavo/info/InstallationInfo.h"

#include "kavo/Timestamp.h"
#include "kavo/info/CDNInfo.h"

#include <ctime>

namespace kavo {
namespace {

std::string Now() {
  char buffer[32];
  return FormatTimestamp(buffer, static_cast<uint32_t>(std::time(nullptr)));
}

}  // namespace

std::vector<std::string> InstallInfoEntry::GetCdnUrls() const {
  return BuildServerUrls(cdnServers, cdnHosts, branch, "InstallationInfo");
}

InstallationInfo::InstallationInfo() { Register(); }

// Only the rows are copied. The base starts out fresh and the columns are registered anew, so the
// copy reads and writes through its own columns.
InstallationInfo::InstallationInfo(const InstallationInfo& other) : SimpleManifest() {
  rows = other.rows;
  Register();
}

InstallationInfo& InstallationInfo::operator=(const InstallationInfo& other) {
  // This table's columns were registered when it was constructed; registering them here would add
  // them a second time.
  if (this != &other) rows = other.rows;
  return *this;
}

void InstallationInfo::Register() {
  using E = InstallInfoEntry;
  rw_.AddField("Branch", &E::branch, PSV_REQUIRED);
  rw_.AddField("Active", &E::active, PSV_ALWAYS_WRITE);
  rw_.AddField("Build Key", &E::buildKey, PSV_REQUIRED);
  rw_.AddField("CDN Key", &E::cdnKey, PSV_REQUIRED);
  rw_.AddField("Install Key", &E::installKey, PSV_COLUMN_REQUIRED);
  rw_.AddField("CDN Path", &E::cdnPath, PSV_COLUMN_REQUIRED);
  rw_.AddField("CDN Hosts", &E::cdnHosts, 0);
  rw_.AddField("CDN Servers", &E::cdnServers, 0);
  rw_.AddField("Tags", &E::tags, PSV_COLUMN_REQUIRED);
  rw_.AddField("Pangolin", &E::encryptionKeyName, PSV_COLUMN_REQUIRED);
  rw_.AddField("Last Activated", &E::lastActivated, PSV_COLUMN_REQUIRED);
  rw_.AddField("Version", &E::version, 0);
  rw_.AddField("Keyring", &E::keyring, 0);
  rw_.AddField("KeyService", &E::keyService, 0);
}

InstallInfoEntry* InstallationInfo::FindBranch(const char* name) {
  for (InstallInfoEntry& e : rows) {
    // The conditional binds last: a null or empty name tests the active flag, any other name must
    // match exactly. The first hit wins.
    if (!name || !*name ? e.active : e.branch == name) return &e;
  }
  return nullptr;
}

InstallInfoEntry* InstallationInfo::FindActiveEntry() { return FindBranch(nullptr); }

const char* InstallationInfo::FindActiveBranch() {
  InstallInfoEntry* e = FindActiveEntry();
  return e ? e->branch.c_str() : nullptr;
}

void InstallationInfo::MakeBranchActive(const char* name) {
  std::string now = Now();
  for (InstallInfoEntry& e : rows) {
    // A null or unknown name leaves no row active. Rows that are switched off keep their earlier
    // activation time.
    e.active = name && e.branch == name;
    if (e.active) e.lastActivated = now;
  }
}

void InstallationInfo::AddEntry(InstallInfoEntry entry) {
  // Rows without a branch have nothing to be matched by, so each one is appended.
  if (!entry.branch.empty()) {
    for (InstallInfoEntry& e : rows) {
      if (e.branch == entry.branch) {
        e = std::move(entry);
        return;
      }
    }
  }
  rows.push_back(std::move(entry));
}

InstallationInfo MakeInstallationInfo(const Key& buildKey, const Key& cdnKey, const char* cdnPath,
                                      std::vector<std::string> cdnServers, const char* version, const char* tags,
                                      const char* encryptionKeyName, const Key& keyring, const char* keyService) {
  InstallationInfo info;
  InstallInfoEntry e;
  e.branch = "default";
  e.active = true;
  e.buildKey = buildKey;
  e.cdnKey = cdnKey;
  e.cdnPath = cdnPath ? cdnPath : "";
  e.cdnServers = std::move(cdnServers);
  e.version = version ? version : "";
  e.tags = tags ? tags : "";
  e.encryptionKeyName = encryptionKeyName ? encryptionKeyName : "";
  e.keyring = keyring;
  e.keyService = keyService ? keyService : "";
  e.lastActivated = Now();
  info.AddEntry(std::move(e));
  return info;
}

}  // namespace kavo
