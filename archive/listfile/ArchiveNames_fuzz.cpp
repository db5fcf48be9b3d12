// Fuzzed "(listfile)" and "(attributes)" contents in an otherwise valid
// archive: the table load reads the attributes, the name list matches the
// names with the tables, and enumerators walk them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/api/Enumerator.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/listfile/Listfile.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 65536) return 0;
  SFileSetRepairDisabled(true);
  // The first two bytes split the rest into the listfile and the attributes.
  const size_t split = (data[0] | data[1] << 8) % (size - 1);
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  archive_testing::ArchiveLayout layout;
  layout.files = {{"a\\b.txt", "ab"},
                  {"a\\c\\d", "d"},
                  {"e", "e"},
                  {"(listfile)", rest.substr(0, split)},
                  {"(attributes)", rest.substr(split)}};
  std::string bytes = archive_testing::BuildArchive(layout).bytes;
  System_Ulvik::MemoryBuffer buffer{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_MEMORY, "fuzz", 0, &buffer);
  ArchiveHandle handle = 0;
  if (!archive_testing::OpenArchiveOnStream(disk, "fuzz", 0x800, &handle)) return 0;
  for (uint32_t flags : {0x7u, 0x16u, 0xAu}) {
    Corvanta::Ulvik::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(handle, flags == 0x7 ? "a" : nullptr, flags, &enumerator)) continue;
    char name[64];
    for (int i = 0; i < 64; ++i) {
      const int32_t state = Corvanta::Ulvik::EnumeratorNext(enumerator, name, sizeof name);
      if (state < 2 || state == Corvanta::Ulvik::kEnumerationBufferTooSmall) break;
    }
    SFileCloseArchiveEnumerator(enumerator);
  }
  SFileCloseArchive(handle);
  return 0;
}
