#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/api/ArchiveOpen.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/FuzzFolder.h"
#include "archive/write/WriteCacheBackup.h"
#include "base/hash/MD5.h"

// Replays a fuzzed write-cache backup beside a valid archive, then opens the
// result. Mode byte 1 gives the fuzzed records a correct digest, so the
// record checks (not only the digest) are what stands between the bytes and
// the archive file.
namespace {

using archive_testing::WriteWholeFile;

const std::string& Folder() { return archive_testing::FuzzFolder("/tmp/qh-replay-fuzz-XXXXXX"); }

const std::string& ValidArchive() {
  static const std::string bytes = [] {
    archive_testing::ArchiveLayout layout;
    layout.version = 3;
    layout.files = {{"a.txt", "alpha"}, {"(listfile)", "a.txt\r\n"}};
    return archive_testing::BuildArchive(layout).bytes;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SFileSetRepairDisabled(true);
  std::string backup(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    uint8_t digest[16];
    Corvanta::Hash::MD5(digest, backup.data(), backup.size());
    backup.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  const std::string path = Folder() + "/a.uvk";
  WriteWholeFile(path, ValidArchive());
  WriteWholeFile(WriteCacheBackupName(path.c_str()), backup);
  ArchiveHandle handle = 0;
  if (SFileOpenArchive(path.c_str(), 1, ARCHIVE_OPEN_WRITE_BACKUP, &handle)) SFileCloseArchiveDiscard(handle);
  if (access(WriteCacheBackupName(path.c_str()).c_str(), F_OK) == 0) {
    // Only a valid backup whose replay failed may stay; none can fail here.
    __builtin_trap();
  }
  return 0;
}
