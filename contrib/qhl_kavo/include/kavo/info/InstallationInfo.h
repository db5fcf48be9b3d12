#pragma once

#include <string>
#include <vector>

#include "kavo/Key.h"
#include "kavo/psv/PSVReaderWriter.h"

namespace kavo {

// A row of the installation table: one installed branch of a product.
struct InstallInfoEntry {
  std::string branch;
  bool active = false;
  Key buildKey;
  Key cdnKey;
  Key installKey;
  Key keyring;
  std::string cdnPath;
  std::vector<std::string> cdnHosts;
  std::vector<std::string> cdnServers;
  std::string tags;
  std::string encryptionKeyName;
  std::string lastActivated;  // "YYYY-MM-DDTHH:MM:SSZ", UTC
  std::string version;
  std::string keyService;

  // The servers as full URLs; the hosts as "http" URLs when no server is usable.
  std::vector<std::string> GetCdnUrls() const;
};

class InstallationInfo : public SimpleManifest<InstallInfoEntry> {
 public:
  InstallationInfo();
  // Copies the rows, not the header.
  InstallationInfo(const InstallationInfo& other);
  InstallationInfo& operator=(const InstallationInfo& other);

  // Null or empty name: the first active row; else the first row of that branch.
  InstallInfoEntry* FindBranch(const char* name);
  InstallInfoEntry* GetEntry(const char* name) { return FindBranch(name); }
  InstallInfoEntry* FindActiveEntry();
  const char* FindActiveBranch();
  // That branch becomes active and is stamped with the current time; every
  // other row becomes inactive.
  void MakeBranchActive(const char* name);
  // Replaces the row of the same non-empty branch in place, else appends.
  void AddEntry(InstallInfoEntry entry);

 private:
  void Register();
};

// A table with one active "default" row.
InstallationInfo MakeInstallationInfo(const Key& buildKey, const Key& cdnKey, const char* cdnPath,
                                      std::vector<std::string> cdnServers, const char* version, const char* tags,
                                      const char* encryptionKeyName, const Key& keyring, const char* keyService);

}  // namespace kavo
