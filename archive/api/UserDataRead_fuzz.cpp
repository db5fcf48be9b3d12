#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/api/FileOpen.h"
#include "archive/api/UserData.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"
#include "base/hash/MD5.h"

// Reads the user-data area in front of an archive with chunk digests. Mode
// bit 2 lays the area out as a writer would (data, one digest per chunk,
// the room the size field counts) and the read must then give the data
// back exactly; otherwise the size field is fuzzed too. Whatever a read
// hands out must be the area's own bytes.
namespace {

constexpr int32_t kChunks[] = {0, 512, 1024, 4096};

uint64_t Align512(uint64_t value) { return (value + 511) / 512 * 512; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  SFileSetRepairDisabled(true);
  const uint8_t mode = data[0];
  const int32_t chunk = kChunks[mode & 3];
  const bool laidOut = (mode & 4) != 0;
  const std::string content(reinterpret_cast<const char*>(data + 5), std::min<size_t>(size - 5, 20000));

  archive_testing::ArchiveLayout layout;
  layout.version = 3;
  layout.rawChunkSize = chunk;
  layout.userDataMarker = true;
  layout.files = {{"a.txt", "alpha"}};
  uint64_t sizeField = content.size();
  layout.userData = content;
  if (laidOut && chunk > 0 && !content.empty() && static_cast<uint64_t>(chunk) < Align512(content.size() + 12)) {
    const uint64_t c = static_cast<uint64_t>(chunk);
    const uint64_t slots = (Align512(content.size() + 12) - 1) / c + 1;
    for (size_t at = 0; at < content.size(); at += c) {
      const auto digest = Corvanta::Hash::MD5(content.data() + at, std::min<size_t>(c, content.size() - at));
      layout.userData.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    sizeField = content.size() + 16 * slots;
    layout.userData.resize(sizeField, '\0');
  }
  std::string bytes = archive_testing::BuildArchive(layout).bytes;
  if (!laidOut) {
    archive_testing::PutU32(&bytes, 4, static_cast<uint32_t>(data[1] | data[2] << 8 | data[3] << 16 | data[4] << 24));
  } else {
    archive_testing::PutU32(&bytes, 4, static_cast<uint32_t>(sizeField));
  }

  System_Ulvik::MemoryBuffer buffer{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_MEMORY, "fuzz", 0, &buffer);
  ArchiveHandle handle = 0;
  if (!archive_testing::OpenArchiveOnStream(disk, "fuzz", 0x800, &handle)) {
    if (laidOut) __builtin_trap();
    return 0;
  }
  ArchiveFileHandle* file = nullptr;
  std::string back;
  bool read = false;
  if (SFileOpenArchiveUserData(handle, &file)) {
    back.assign(bytes.size(), '\0');
    uint32_t count = 0;
    read = SFileReadFile(file, back.data(), static_cast<uint32_t>(back.size()), &count);
    back.resize(count);
    SFileCloseFile(file);
  }
  SFileCloseArchive(handle);
  if (read && bytes.compare(12, back.size(), back) != 0) __builtin_trap();
  if (laidOut && !content.empty() && (!read || back != content)) __builtin_trap();
  return 0;
}
