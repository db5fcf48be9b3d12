// The manifest reader over arbitrary files. The manifest key is taken as the
// hash of the header the bytes describe, so that fuzzing reaches the block
// table, the find query and the cursor instead of stopping at the key check.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/MD5Util.h"
#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/patch/ClientPatchManifest.h"

namespace {

size_t DescribedHeaderLength(const uint8_t* d, size_t n) {
  if (n < 10) return n;
  size_t c = d[3], o = d[4];
  size_t length = 10 + size_t{static_cast<size_t>(d[7] << 8 | d[8])} * (c + 20);
  if ((d[9] & 2) && n > 10 + c + o + 8) length += c + o + 9 + d[10 + c + o + 8];
  return length < n ? length : n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo;
  Corvanta::Lock::RefPtr<testing::MemoryHandler> store = Corvanta::Lock::MakeRef<testing::MemoryHandler>();
  uint8_t digest[16];
  ComputeMD5(digest, data, DescribedHeaderLength(data, size));
  const Key key(digest, 16);
  store->Put(key, std::string(reinterpret_cast<const char*>(data), size));
  Corvanta::Lock::RefPtr<ClientPatchManifest> manifest(ClientPatchManifest::Load(store.Get(), key));
  if (!manifest) return 0;

  PatchRecord records[ClientPatchManifest::kMaxPatchesPerRecord];
  uint64_t targetSize = 0;
  int walked = 0;
  for (ClientPatchManifest::Iterator it(manifest.Get(), 0); !it.AtEnd() && walked < 1000; it.Advance(), ++walked) {
    auto entries = it.PatchEntries();
    PatchRecord r;
    while (entries.Next(r)) {
    }
    manifest->Find(it.TargetKey(), records, &targetSize);
  }
  for (size_t i = 0; i + 16 <= size && i < 64; i += 16) manifest->Find(Key(data + i, 16), records, &targetSize);
  return 0;
}
