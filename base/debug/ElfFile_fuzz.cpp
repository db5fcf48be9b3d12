// Symbol tables of arbitrary bytes: no read outside the input, whatever the headers claim.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/debug/ElfFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, aligned as a mapped file would be.
  std::vector<uint64_t> aligned((size + 7) / 8);
  if (size) memcpy(aligned.data(), data, size);
  Corvanta::Debug::ElfFile file;
  if (!file.OpenBytes(aligned.data(), size)) return 0;
  size_t functions = 0;
  uint64_t last = 0;
  std::pair<size_t*, uint64_t*> state(&functions, &last);
  file.ForEachFunction(
      [](void* raw, const Corvanta::Debug::ElfFile::Symbol& s) {
        auto* state = static_cast<std::pair<size_t*, uint64_t*>*>(raw);
        ++*state->first;
        *state->second = s.start + strlen(s.name);
      },
      &state);
  Corvanta::Debug::ElfFile::Symbol symbol;
  for (uint64_t address : {uint64_t(0), uint64_t(0x1000), last, ~uint64_t(0)}) file.Find(address, &symbol);
  file.FindByName("main", &symbol);
  return 0;
}
