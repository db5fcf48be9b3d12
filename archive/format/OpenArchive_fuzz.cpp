#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"

// Opens arbitrary bytes as an archive (header scan and table load), either
// as they are or as edits of a valid archive so that the fuzzer reaches the
// tables behind a valid header. Every lookup must stay inside the data.
namespace {

const std::string& ValidArchive(bool hetBet) {
  static const std::string classic = [] {
    archive_testing::ArchiveLayout layout;
    layout.version = 3;
    layout.compressTables = true;
    layout.files = {{"a.txt", "alpha"}, {"dir/b.bin", std::string(90, 'b'), 0x81000000}, {"c", "c"}};
    return archive_testing::BuildArchive(layout).bytes;
  }();
  static const std::string packed = [] {
    archive_testing::ArchiveLayout layout;
    layout.version = 3;
    layout.hetBet = true;
    layout.files = {{"a.txt", "alpha"}, {"dir/b.bin", std::string(90, 'b'), 0x81000000}, {"c", "c"}};
    return archive_testing::BuildArchive(layout).bytes;
  }();
  return hetBet ? packed : classic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SFileSetRepairDisabled(true);
  const uint8_t mode = data[0];
  std::string bytes;
  if (mode & 0x80) {
    bytes = ValidArchive(mode & 0x40);
    // Edits: (offset low, offset high, value) triples.
    for (size_t i = 1; i + 2 < size; i += 3) {
      const size_t offset = (data[i] | (data[i + 1] << 8)) % bytes.size();
      bytes[offset] = static_cast<char>(data[i + 2]);
    }
    if (mode & 0x20) archive_testing::RehashHeader(&bytes, 0);
  } else {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  static const uint32_t kFlags[] = {0x800, 0x808, 0xC00, 0x820, 0xDC0, 0};
  const uint32_t flags = kFlags[(mode & 0x1F) % 6];

  System_Ulvik::MemoryBuffer buffer{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_MEMORY, "fuzz", 0, &buffer);
  ArchiveHandle handle = 0;
  if (!archive_testing::OpenArchiveOnStream(disk, "fuzz", flags, &handle)) return 0;
  if (Archive* archive = GetArchivePtr(handle, true)) {
    for (const char* name : {"a.txt", "dir/b.bin", "c", "missing"}) GetFilePosition(archive, name);
    for (uint32_t i = 0; i < 8; ++i) GetBlockEntry(archive, i);
    BuildContentIndex(archive);
    ReleaseArchive(archive);
  }
  SFileCloseArchive(handle);
  return 0;
}
