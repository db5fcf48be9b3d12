/*
 * Turns one fuzzer input into an archive in memory, opens it and reads its files. The first byte
 * steers the run: whether the rest is the archive itself or a set of edits to a seed archive,
 * which seed, and which open flags. Seeds are built once, on first use, and copied for each input,
 * so no run changes what the next one starts from. Read results are ignored, since what counts is
 * that the library survives the input.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/api/Enumerator.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"

// Opens archives, as they are or as edits of archives built here of every
// kind (so that the fuzzer reaches the files behind valid tables), and reads
// their files as callers do: whole, in parts, and through an enumerator.
// Run under a memory limit: no archive of a few kilobytes may make the
// library take more memory than that limit.
namespace {

using archive_testing::ArchiveLayout;
using archive_testing::BuilderFile;

using archive_testing::Sectored;

std::string Text(size_t size, char seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i / 5 + i * i) % 23);
  return text;
}

// Names and listfile of the files of every seed archive.
const std::vector<std::string>& Names() {
  // The last two names must stay at the end, because Files leaves them out of the listfile it
  // builds. Files makes no entry for the last one.
  static const std::vector<std::string> names = {"a.txt", "dir/sectors.bin", "dir/one.bin", "secret.dat",
                                                 "tiny",  "(listfile)",      "(attributes)"};
  return names;
}

std::vector<BuilderFile> Files(bool checksums) {
  // 1500 bytes take three sectors of 512, the last holding 476 bytes, or two of 1024.
  BuilderFile sectors = Sectored("dir/sectors.bin", Text(1500, 'a'));
  sectors.checksums = checksums;
  BuilderFile one = Sectored("dir/one.bin", Text(900, 'k'));
  one.singleUnit = true;
  one.methods = {{0x22, 0}};
  BuilderFile secret = Sectored("secret.dat", Text(700, 'm'));
  secret.encrypted = true;
  secret.keyAdjusted = true;
  std::string listfile;
  for (size_t i = 0; i + 2 < Names().size(); ++i) listfile += Names()[i] + "\r\n";
  return {{"a.txt", "alpha"}, sectors, one, secret, Sectored("tiny", "t"), {"(listfile)", listfile}};
}

const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> seeds = [] {
    std::vector<ArchiveLayout> layouts(4);
    layouts[0].version = 1;
    layouts[0].sectorShift = 0;
    layouts[0].files = Files(false);
    layouts[1].version = 3;
    layouts[1].sectorShift = 1;
    layouts[1].rawChunkSize = 512;
    layouts[1].compressTables = true;
    layouts[1].files = Files(true);
    layouts[2].version = 3;
    layouts[2].sectorShift = 0;
    layouts[2].rawChunkSize = 1024;
    layouts[2].hetBet = true;
    layouts[2].files = Files(false);
    layouts[3].version = 0;
    layouts[3].sectorShift = 0;
    layouts[3].compressTables = true;
    layouts[3].deletedNames = {"a.txt", "gone"};
    layouts[3].files = Files(true);
    std::vector<std::string> out;
    for (const ArchiveLayout& layout : layouts) out.push_back(archive_testing::BuildArchive(layout).bytes);
    return out;
  }();
  return seeds;
}

void ReadFile(ArchiveHandle handle, const char* name) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (SFileLoadFile(handle, name, &buffer, &size, 1, 0)) SFileUnloadFile(buffer);
  ArchiveFileHandle* file = nullptr;
  if (!SFileOpenFile(handle, name, 0, &file)) return;
  std::vector<uint8_t> part(700);
  // The reads start off the sector borders: 700 bytes from 511 cross those at 512 and 1024, and
  // from 1000 they run past the end of the 1500-byte file. For the one-byte file, each offset is
  // at or past the end.
  for (uint64_t offset : {1ull, 511ull, 1000ull}) {
    SFileSetFilePointer(file, static_cast<int64_t>(offset), 0);
    uint32_t done = 0;
    SFileReadFile(file, part.data(), static_cast<uint32_t>(part.size()), &done);
  }
  SFileCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SFileSetRepairDisabled(true);
  const uint8_t mode = data[0];
  std::string bytes;
  if (mode & 0x80) {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    // With four seeds the choice rests on the two low bits, and the flags below use the next two.
    // Mode 0x46 picks seed 2 and flags entry 1, and has the header rehashed.
    bytes = Seeds()[mode % Seeds().size()];
    // Edits: (offset low, offset high, value) triples.
    for (size_t i = 1; i + 2 < size; i += 3) {
      // The offset wraps at the archive's size, so each triple hits a byte: 0x10, 0x01, 0xFF sets
      // byte 272 to 0xFF if the archive is longer than that. One or two bytes left over are
      // ignored.
      const size_t offset = (data[i] | (data[i + 1] << 8)) % bytes.size();
      bytes[offset] = static_cast<char>(data[i + 2]);
    }
    if (mode & 0x40) archive_testing::RehashHeader(&bytes, 0);
  }
  static const uint32_t kFlags[] = {0x800, 0, 0xC00, 0x400};
  const uint32_t flags = kFlags[(mode >> 2) & 3];

  // Points into bytes, which must therefore not be resized or destroyed before the archive is
  // closed.
  System_Ulvik::MemoryBuffer buffer{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_MEMORY, "fuzz", 0, &buffer);
  ArchiveHandle handle = 0;
  if (!archive_testing::OpenArchiveOnStream(disk, "fuzz", flags, &handle)) return 0;
  for (const std::string& name : Names()) ReadFile(handle, name.c_str());
  Corvanta::Ulvik::Enumerator* enumerator = nullptr;
  using namespace Corvanta::Ulvik;
  if (SFileOpenArchiveEnumerator(handle, "", kEnumerateFiles | kEnumerateRecursive, &enumerator)) {
    char name[1024];
    // The limit bounds the work one input can cause, as a damaged archive may list far more names.
    for (int i = 0; i < 32; ++i) {
      const int32_t state = EnumeratorNext(enumerator, name, sizeof name);
      if (state == kEnumeratedFile)
        ReadFile(handle, name);
      else if (state != kEnumeratedDirectory && state != kEnumeratedDeleted)
        break;
    }
    SFileCloseArchiveEnumerator(enumerator);
  }
  SFileCloseArchive(handle);
  return 0;
}
