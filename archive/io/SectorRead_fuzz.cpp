/*
 * Wraps the fuzzed bytes in a one-file archive held in memory, opens it through the library and
 * reads from it. The first four input bytes choose the entry's flags and its claimed size, and the
 * rest become the stored data. After one read of the whole file come three partial reads and a
 * span query, whose results are ignored: failing is allowed, and only a crash or an overlong count
 * is a finding.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/cipher/ScrambleConstants.h"
#include "archive/cipher/TableCipher.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"

// A stored file of fuzzed bytes read as a sectored file: the offset table,
// the checksum table and every sector are the fuzzer's. Reads must fail or
// produce the file's size, never touch memory outside the buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  SFileSetRepairDisabled(true);
  static const uint32_t kFlags[] = {0x80000200, 0x80010200, 0x80030200, 0x80000100, 0x81000200, 0x81010200};
  archive_testing::BuilderFile file;
  file.name = "dir/fuzzed.bin";
  file.flags = kFlags[data[0] % 6];
  // Bytes 0x00, 0x02 and 0x03 give 512 * 4 = 2048. The largest result is 65535 * 8 = 524280, which
  // keeps the output buffer small.
  const uint32_t fileSize = (data[1] | (uint32_t{data[2]} << 8)) * ((data[3] & 7) + 1);
  file.data.assign(reinterpret_cast<const char*>(data + 4), size - 4);
  archive_testing::ArchiveLayout layout;
  layout.sectorShift = 0;
  layout.files = {file};
  archive_testing::BuiltArchive built = archive_testing::BuildArchive(layout);
  // The block table entry's file size is the fuzzer's too.
  std::string& bytes = built.bytes;
  {
    std::string table = bytes.substr(built.blockPosition, 16);
    // The entry is enciphered as a whole, so it has to be deciphered, changed at byte 8 and
    // enciphered again with the same key.
    DecryptBlock(table.data(), 16, System_Ulvik::Scramble::kBlockTableKey);
    archive_testing::PutU32(&table, 8, fileSize);
    EncryptBlock(table.data(), 16, System_Ulvik::Scramble::kBlockTableKey);
    bytes.replace(built.blockPosition, 16, table);
  }
  // Points into the string without copying, so bytes must stay alive and unchanged in size while
  // the stream uses it.
  System_Ulvik::MemoryBuffer buffer{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_MEMORY, "fuzz", 0, &buffer);
  ArchiveHandle handle = 0;
  if (!archive_testing::OpenArchiveOnStream(disk, "fuzz", 0x800, &handle)) return 0;
  Archive* archive = GetArchivePtr(handle, true);
  if (System_Ulvik::FileStream* stream = System_Ulvik::OpenArchiveFileStream(archive, file.name.c_str(), 0, 0)) {
    // The extra byte keeps the buffer from being empty when the claimed size is 0.
    std::vector<uint8_t> out(fileSize + 1);
    uint32_t count = fileSize;
    if (stream->Read(out.data(), 0, &count) && count > fileSize) __builtin_trap();
    // With sectors of 512 bytes, 600 bytes from each of these offsets cross at least one sector
    // border, and none of them starts on one.
    for (uint32_t offset : {1u, 511u, 700u}) {
      count = 600;
      std::vector<uint8_t> part(600);
      stream->Read(part.data(), offset, &count);
    }
    System_Ulvik::IORequest span;
    span.code = System_Ulvik::IO_GET_PHYSICAL_ADDRESS_SPAN;
    span.offset = 513;
    span.count = 100;
    System_Ulvik::SendRequest(stream, &span);
    stream->Release();
  }
  ReleaseArchive(archive);
  SFileCloseArchive(handle);
  return 0;
}
