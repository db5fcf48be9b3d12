// Outside bytes as a binary install manifest: no crash, no read past the
// input, no allocation the input cannot pay for, and whatever parses writes
// back to a form that parses to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavo/manifest/InstallManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::InstallManifest m;
  size_t used = m.ParseBinary(data, size);
  if (used == 0) return 0;
  if (used > size || m.Entries().size() != m.EntryCount()) std::abort();

  std::string path;
  m.Validate(&path);
  for (const kavo::InstallEntry& e : m.Entries()) (void)m.GetEntryTags(e);
  std::vector<uint8_t> bits((uint64_t{m.EntryCount()} + 7) / 8);
  m.SelectByTagQuery(bits.data(), "");

  std::string spec;
  uint64_t need = m.WriteBinary(nullptr, 0, &spec);
  if (need == 0 || need > (uint64_t{1} << 28)) return 0;
  std::vector<uint8_t> out(need);
  if (m.WriteBinary(out.data(), out.size(), &spec) != need) std::abort();
  kavo::InstallManifest back;
  if (back.ParseBinary(out.data(), out.size()) != need) std::abort();
  for (size_t i = 0; i < m.Entries().size(); ++i)
    if (back.Entries()[i].installPath != m.Entries()[i].installPath ||
        back.Entries()[i].contentSize != m.Entries()[i].contentSize)
      std::abort();
  return 0;
}
