#pragma once

namespace Corvanta::System {

// The operating system's version record.
struct SystemVersion {
  int major = 0;
  int minor = 0;
  int maintenance = 0;
  int reserved1 = 0;  // always 0
  int reserved2 = 0;  // always 0
  char buildVersion[32] = {};
  char productName[128] = {};
  // Bit 0: the distribution's release record was found and gave the version.
  unsigned char flags = 0;
};

inline constexpr unsigned char kSystemVersionFromReleaseRecord = 0x01;

// Version numbers and product name from the distribution's release record
// (VERSION_ID, NAME), the kernel release as the build version. Falls back to
// the kernel release's numbers when the record has none. Nothing for null.
void GetSystemVersion(SystemVersion* version);

// The same from a given release-record file and kernel release text (tests).
void GetSystemVersionFrom(const char* releaseRecordPath, const char* kernelRelease, SystemVersion* version);

}  // namespace Corvanta::System
