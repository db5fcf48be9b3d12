// Fuzzed patches against a fixed base: every header field, triplet and
// stream reaches the reads and writes, bounded by a small target limit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/patch/BsPatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo;
  static const std::string base = [] {
    std::string b(8192, '\0');
    uint32_t x = 12345;
    for (char& c : b) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 16);
    }
    return b;
  }();
  const Key baseKey = Key::FromHex("0b");
  const Key patchKey = Key::FromHex("0c");
  const Key targetKey = Key::FromHex("0d");
  Corvanta::Lock::RefPtr<testing::MemoryHandler> store = Corvanta::Lock::MakeRef<testing::MemoryHandler>();
  store->Put(baseKey, base);
  store->Put(patchKey, std::string(reinterpret_cast<const char*>(data), size));
  PatchQuery b(store.Get(), baseKey, 0);
  PatchQuery p(store.Get(), patchKey, 0);
  PatchWriteBuffer out(store.Get(), targetKey);
  BsPatch(b, p, out, 512, 2048, {base.size(), 1 << 16});
  return 0;
}
