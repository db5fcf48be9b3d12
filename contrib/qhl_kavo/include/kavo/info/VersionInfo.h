#pragma once

#include <cstdint>
#include <string>

#include "kavo/Key.h"
#include "kavo/psv/PSVReaderWriter.h"

namespace kavo {

// A row of the version table: the configurations to use in one region.
struct VersionInfoEntry {
  std::string region;
  Key buildConfig;
  Key cdnConfig;
  Key keyRing;
  Key productConfig;
  uint32_t buildId = 0;
  std::string versionsName;
};

class VersionInfo : public SimpleManifest<VersionInfoEntry> {
 public:
  VersionInfo();
  VersionInfo(const VersionInfo& other);
  VersionInfo& operator=(const VersionInfo& other);

  const VersionInfoEntry* FindRegion(const char* name) const;
  // The "seqn" header entry; 0 when missing or not a number.
  uint64_t GetSeqn() const;

 private:
  void Register();
};

}  // namespace kavo
