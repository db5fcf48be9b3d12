// Loads arbitrary bytes as a table object and looks keys up in it. The first
// input byte picks how much of the rest is the table; the remainder supplies
// lookup keys.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavo/encoding/EncodingTable.h"
#include "kavo/game/encoding_table/testsupport/MemoryResidentStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo;
  if (size < 2) return 0;
  const Key tableKey = Key("\x01\x02\x03\x04", 4);
  auto store = testing::MemoryResidentStore::Make();
  store->Put(tableKey, std::vector<uint8_t>(data + 1, data + size));
  std::unique_ptr<EncodingTable> table;
  if (EncodingTable::Create(table, store.Get(), tableKey, Key(), 0, ~uint64_t{0}, 0) != E_SUCCESS) return 0;

  const size_t probes = size > 64 ? 64 : size;
  for (size_t i = 0; i + 1 < probes; ++i) {
    Key ck(data + size - probes + i, std::min<size_t>(table->cKeySize(), probes - i));
    if (ck.Size() != table->cKeySize()) break;
    Key eKeys[4];
    uint64_t cSize = 0;
    uint32_t count = 0;
    table->GetEKeys(ck, &cSize, eKeys, 4, &count);
    Key ek(data + size - probes + i, std::min<size_t>(table->eKeySize(), probes - i));
    if (ek.Size() != table->eKeySize()) continue;
    char spec[32];
    size_t length = 0;
    uint64_t eSize = 0;
    table->GetESpec(ek, spec, sizeof spec, &length, &eSize);
    Key c;
    table->GetCKeys(&ek, &c, 1);
  }
  size_t visited = 0;
  table->EnumerateEntries([&](const Key&, const Key&, uint64_t, uint64_t, const char*) { return ++visited < 4096; },
                          data[0] & 1);
  return 0;
}
