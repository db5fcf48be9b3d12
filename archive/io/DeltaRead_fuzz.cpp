#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/api/ArchiveOpen.h"
#include "archive/api/FileOpen.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/FuzzFolder.h"
#include "archive/testsupport/PatchWriter.h"

// Reads a delta file made of fuzzed bytes over a valid base archive. Mode 0:
// the stored bytes as they are (header and patch). Mode 1: a valid header in
// front of fuzzed patch bytes. Mode 2: a patch whose digests name the base,
// with a fuzzed transform, so the bytes reach the appliers through the layer.
// Mode 3: that fuzzed level in the middle of a chain, below a valid top level
// that patches its result once more. A file that loads must be the content
// its digest names.
namespace {

const std::string kBase = "base content of the file, version zero, with a few more words to patch";

using archive_testing::DeltaHeader;
using archive_testing::Md5;
using archive_testing::U32;
using archive_testing::WriteWholeFile;

const std::string kTop = "the top of the chain, patched from whatever the middle level gave";

archive_testing::ArchiveLayout Level(const std::string& stored, uint64_t fileSize, const std::string& md5, bool delta) {
  archive_testing::BuilderFile data;
  data.name = "data.bin";
  data.data = stored;
  if (delta) {
    data.flags = 0x80100000;
    data.fileSize = fileSize;
  }
  archive_testing::ArchiveLayout layout;
  layout.hashCount = 16;
  archive_testing::BuilderFile listfile{"(listfile)", "data.bin\r\n"};
  archive_testing::BuilderFile attributes{"(attributes)", U32(100) + U32(4) + md5 + std::string(32, '\0')};
  layout.files = {data, listfile, attributes};
  return layout;
}

const std::string& Folder() { return archive_testing::FuzzFolder("/tmp/qh-delta-fuzz-XXXXXX"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  SFileSetRepairDisabled(true);
  const uint8_t mode = data[0] % 4;
  const uint32_t targetSize = 1 + data[1] * 4u;
  std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string target(targetSize, 't');
  std::string stored;
  if (mode == 0) {
    stored = bytes;
  } else {
    const std::string patch =
        mode == 1 ? bytes
                  : archive_testing::PtchPatch(bytes.size() >= 4 ? bytes.substr(0, 4).c_str() : "BSDP",
                                               bytes.size() >= 4 ? bytes.substr(4) : bytes, kBase, target);
    stored = DeltaHeader(patch) + patch;
  }
  static const std::string basePath = [] {
    const std::string path = Folder() + "/base.uvk";
    WriteWholeFile(path, archive_testing::BuildArchive(Level(kBase, 0, Md5(kBase), false)).bytes);
    return path;
  }();
  const std::string topPath = Folder() + "/top.uvk";
  WriteWholeFile(topPath, archive_testing::BuildArchive(Level(stored, targetSize, Md5(target), true)).bytes);
  const bool chain = mode == 3;
  const std::string upperPath = Folder() + "/upper.uvk";
  if (chain) {
    const std::string patch =
        archive_testing::PtchPatch("BSDP", archive_testing::SimpleBsdiff40(target, kTop), target, kTop);
    WriteWholeFile(
        upperPath,
        archive_testing::BuildArchive(Level(DeltaHeader(patch) + patch, kTop.size(), Md5(kTop), true)).bytes);
  }
  const std::string& expected = chain ? kTop : target;
  ArchiveHandle base = 0, top = 0, upper = 0;
  if (SFileOpenArchive(basePath.c_str(), 1, 0, &base) && SFileOpenArchive(topPath.c_str(), 2, 0, &top) &&
      (!chain || SFileOpenArchive(upperPath.c_str(), 3, 0, &upper))) {
    void* buffer = nullptr;
    uint32_t loaded = 0;
    if (SFileLoadFile(chain ? upper : top, "data.bin", &buffer, &loaded, 0, 0)) {
      if (std::string(static_cast<const char*>(buffer), loaded) != expected) __builtin_trap();
      SFileUnloadFile(buffer);
    }
  }
  if (upper != 0) SFileCloseArchive(upper);
  if (top != 0) SFileCloseArchive(top);
  if (base != 0) SFileCloseArchive(base);
  return 0;
}
