// A KVFS manifest from arbitrary bytes: the header, lookups, a full walk and
// every record reader over what was accepted. With the first byte odd, a
// sound header is laid over the input (tables cut from the rest at sizes the
// next bytes choose) so that mutations reach the table readers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kavo/game/vfs/VFSManifestReader.h"

namespace {

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void Exercise(const std::vector<uint8_t>& bytes) {
  kavo::VFSManifestReader reader(bytes.data(), bytes.size());
  if (!reader.IsValid()) return;
  for (const char* text : {"", "a", "a/b", "foo/", "foobar", "d/x/y/z"}) {
    kavo::Path rest;
    int64_t node = -1;
    const int32_t value = reader.Lookup(kavo::Path(text), &rest, &node);
    if (value == -1) continue;
    uint32_t offset = static_cast<uint32_t>(node);
    reader.GetOwnFileEntry(&offset);
    if (static_cast<uint32_t>(value) & 0x80000000u) continue;
    const auto info = reader.GetFileEntryStatus(static_cast<uint32_t>(value));
    reader.GetFileSize(static_cast<uint32_t>(value));
    for (uint32_t s = 0; s < info.spanCount && s < 8; ++s) {
      const auto span = reader.GetSpan(static_cast<uint32_t>(value), s);
      if (span.containerFile != kavo::VFSManifestReader::kNone) {
        const auto entry = reader.GetContainerFileEntry(span.containerFile, nullptr);
        if (entry.eSpec != kavo::VFSManifestReader::kNone) reader.GetESpec(entry.eSpec);
        for (uint32_t r = 0; r < entry.patchRecordCount && r < 4; ++r) reader.GetPatchRecord(span.containerFile, r);
      }
    }
  }
  kavo::VFSManifestReader::WalkState walk;
  if (reader.WalkInitAtRoot(&walk)) {
    kavo::Path name;
    for (int step = 0; step < 4096; ++step) {
      if (!reader.WalkNext(&walk, &name, step % 7 == 3) || !name.IsValid()) break;
    }
  }
  uint32_t next = 0;
  for (int n = 0; n < 256; ++n) {
    reader.GetContainerFileEntry(next, &next);
    if (next == 0) break;
  }
  for (uint32_t offset = 0; offset < 64; offset += 5) reader.GetFileEntryStatus(offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) && bytes.size() >= 50) {
    // Header fields from the input, kept in range; tables back to back after it.
    const uint32_t flags = data[0] >> 1 & 7;
    const uint32_t header = 46;
    const uint32_t rest = static_cast<uint32_t>(bytes.size()) - header;
    uint32_t sizes[4];
    uint32_t left = rest;
    for (int i = 0; i < 4; ++i) {
      sizes[i] = i == 3 ? left : (left == 0 ? 0 : bytes[8 + i] % (left + 1));
      left -= sizes[i];
    }
    if (!(flags & 2)) sizes[3] = 0;
    std::memcpy(bytes.data(), "KVFS", 4);
    bytes[4] = 1;
    bytes[5] = static_cast<uint8_t>(header);
    bytes[6] = static_cast<uint8_t>(1 + bytes[6] % 16);
    bytes[7] = static_cast<uint8_t>(1 + bytes[7] % 16);
    Put32(&bytes[8], flags);
    uint32_t at = header;
    const int fields[4] = {12, 20, 28, 38};
    for (int i = 0; i < 4; ++i) {
      Put32(&bytes[fields[i]], at);
      Put32(&bytes[fields[i] + 4], sizes[i]);
      at += sizes[i];
    }
  }
  Exercise(bytes);
  return 0;
}
