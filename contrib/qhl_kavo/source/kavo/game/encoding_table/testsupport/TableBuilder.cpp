/*
 * Builds an encoding table in memory: entries are sorted, packed into fixed-size pages, and laid
 * out behind a header, the spec strings and a page index for each kind of key. The offsets noted
 * in BuiltTable while the bytes are appended are the section borders that EncodeTable later cuts
 * along, so both functions must agree on the section order.
 */
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"

#include <algorithm>
#include <cstring>

#include "base/string/BigEndian.h"
#include "kavo/MD5Util.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo::testing {
namespace {

// Writes exactly `size` bytes: a shorter key is padded with zeros, a longer one is cut, which
// keeps the entry widths fixed.
void PutKey(std::vector<uint8_t>& out, const Key& k, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(i < k.Size() ? k.Data()[i] : 0);
}

struct Pages {
  std::vector<std::vector<uint8_t>> pages;
  std::vector<Key> firstKeys;
};

}  // namespace

Key NumberedKey(uint64_t n, uint8_t size, uint8_t salt) {
  uint8_t b[Key::kMaxSize];
  std::memset(b, salt, sizeof b);
  // Big-endian order makes keys sort by `n`. For n = 0x0102 and 16 bytes, b[6] is 1, b[7] is 2,
  // b[0] to b[5] are 0 and the rest is salt.
  for (int i = 0; i < 8 && i < size; ++i) b[i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return Key(b, size);
}

BuiltTable BuildEncodingTable(TableLayout l) {
  // Pages are filled in this order, so the first key put into a page is also its lowest, as the
  // index needs. The layout came by value, so the caller's stays unsorted.
  std::sort(l.cEntries.begin(), l.cEntries.end(), [](auto& a, auto& b) { return a.cKey < b.cKey; });
  std::sort(l.eEntries.begin(), l.eEntries.end(), [](auto& a, auto& b) { return a.eKey < b.eKey; });
  const uint32_t cPageSize = l.cPageKiB * 1024u;
  const uint32_t ePageSize = l.ePageKiB * 1024u;

  Pages c;
  for (const TableCEntry& e : l.cEntries) {
    std::vector<uint8_t> entry;
    entry.push_back(static_cast<uint8_t>(e.eKeys.size()));
    Corvanta::BigEndian::Append(entry, e.cSize, 5);
    PutKey(entry, e.cKey, l.cKeySize);
    for (const Key& k : e.eKeys) PutKey(entry, k, l.eKeySize);
    // An entry never crosses a page border. With 16-byte keys and one E-key it takes 1 + 5 + 16 +
    // 16 = 38 bytes, so a 1 KiB page holds 26 (988 bytes) and the 27th opens a new page.
    if (c.pages.empty() || c.pages.back().size() + entry.size() > cPageSize) {
      c.pages.emplace_back();
      c.firstKeys.push_back(e.cKey);
    }
    c.pages.back().insert(c.pages.back().end(), entry.begin(), entry.end());
  }
  // A table without entries still gets one page, indexed under an all-zero key.
  if (c.pages.empty()) {
    c.pages.emplace_back();
    c.firstKeys.push_back(Key(std::vector<uint8_t>(l.cKeySize, 0)));
  }
  for (auto& p : c.pages) p.resize(cPageSize, 0);

  Pages e;
  const size_t eEntrySize = l.eKeySize + 9u;
  for (const TableEEntry& x : l.eEntries) {
    if (e.pages.empty() || e.pages.back().size() + eEntrySize > ePageSize) {
      e.pages.emplace_back();
      e.firstKeys.push_back(x.eKey);
    }
    PutKey(e.pages.back(), x.eKey, l.eKeySize);
    Corvanta::BigEndian::Append(e.pages.back(), x.specIndex, 4);
    Corvanta::BigEndian::Append(e.pages.back(), x.eSize, 5);
  }
  if (e.pages.empty()) {
    e.pages.emplace_back();
    e.firstKeys.push_back(Key(std::vector<uint8_t>(l.eKeySize, 0)));
  }
  for (auto& p : e.pages) {
    // The closing entry, a zero key with spec index 0xFFFFFFFF, is written only where a whole
    // entry fits. With 16-byte keys an entry is 25 bytes: 40 of them leave 24 of 1024, so a full
    // page ends in zeros alone.
    if (p.size() + eEntrySize <= ePageSize) {
      p.resize(p.size() + l.eKeySize, 0);
      Corvanta::BigEndian::Append(p, 0xFFFFFFFFu, 4);
      Corvanta::BigEndian::Append(p, 0, 5);
    }
    p.resize(ePageSize, 0);
  }

  std::vector<uint8_t> specBlock;
  for (const std::string& s : l.specs) {
    specBlock.insert(specBlock.end(), s.begin(), s.end());
    specBlock.push_back(0);
  }

  BuiltTable t;
  std::vector<uint8_t>& out = t.bytes;
  out.push_back('E');
  out.push_back('N');
  out.push_back(1);
  out.push_back(l.cKeySize);
  out.push_back(l.eKeySize);
  Corvanta::BigEndian::Append(out, l.cPageKiB, 2);
  Corvanta::BigEndian::Append(out, l.ePageKiB, 2);
  Corvanta::BigEndian::Append(out, c.pages.size(), 4);
  Corvanta::BigEndian::Append(out, e.pages.size(), 4);
  out.push_back(0);
  // This size counts the zero byte after each spec and completes the 22-byte header, the length
  // EncodeTable relies on for its first section.
  Corvanta::BigEndian::Append(out, specBlock.size(), 4);

  t.eSpecOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), specBlock.begin(), specBlock.end());
  auto putIndex = [&](const Pages& pages, size_t keySize) {
    for (size_t i = 0; i < pages.pages.size(); ++i) {
      PutKey(out, pages.firstKeys[i], keySize);
      uint8_t md5[16];
      // The hash covers the whole page with its padding, so pages must have their final size
      // before the index is written.
      ComputeMD5(md5, pages.pages[i].data(), pages.pages[i].size());
      out.insert(out.end(), md5, md5 + 16);
    }
  };
  t.cIndexOffset = static_cast<uint32_t>(out.size());
  putIndex(c, l.cKeySize);
  t.cPagesOffset = static_cast<uint32_t>(out.size());
  for (auto& p : c.pages) out.insert(out.end(), p.begin(), p.end());
  t.eIndexOffset = static_cast<uint32_t>(out.size());
  putIndex(e, l.eKeySize);
  t.ePagesOffset = static_cast<uint32_t>(out.size());
  for (auto& p : e.pages) out.insert(out.end(), p.begin(), p.end());
  t.ownSpecOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), l.ownSpec.begin(), l.ownSpec.end());
  t.cPageSize = cPageSize;
  t.cPageCount = static_cast<uint32_t>(c.pages.size());
  t.ePageSize = ePageSize;
  t.ePageCount = static_cast<uint32_t>(e.pages.size());
  return t;
}

std::string EncodeTable(const BuiltTable& t) {
  auto section = [&](uint32_t from, uint32_t to) {
    Bytes b(t.bytes.begin() + from, t.bytes.begin() + to);
    return Block{BlockN(b), static_cast<uint32_t>(b.size())};
  };
  // The ranges are half-open and each starts where the previous one ends, so the blocks together
  // hold every table byte once.
  return ObjectWithTable({section(0, 22), section(t.eSpecOffset, t.cIndexOffset),
                          section(t.cIndexOffset, t.cPagesOffset), section(t.cPagesOffset, t.eIndexOffset),
                          section(t.eIndexOffset, t.ePagesOffset), section(t.ePagesOffset, t.ownSpecOffset),
                          section(t.ownSpecOffset, static_cast<uint32_t>(t.bytes.size()))});
}

}  // namespace kavo::testing
