#include "archive/api/FileCreate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/cipher/NameHash.h"
#include "archive/testsupport/TablesInMemory.h"

namespace {

using archive_testing::HasChecksOf;
using archive_testing::HashTable;
using archive_testing::TablesInMemory;

std::vector<std::string> Slots(const std::vector<HashEntry>& table) {
  std::vector<std::string> slots;
  for (const HashEntry& e : table) {
    char text[64];
    std::snprintf(text, sizeof text, "%08x.%08x.%x.%x.%x", e.check1, e.check2, e.locale, e.platform, e.blockIndex);
    slots.push_back(text);
  }
  return slots;
}

// The rehash as its rule states it: the entries in use, in the old table's
// order, each at the first free slot from its name's start; a listed name
// counts before a special one, and an entry that no name has fails it all.
std::optional<std::vector<HashEntry>> RehashByRule(const std::vector<HashEntry>& old,
                                                   const std::vector<std::string>& names, uint32_t count) {
  std::vector<std::string> known = names;
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"})
    known.push_back(special);
  HashEntry empty;
  std::memset(&empty, 0xFF, sizeof empty);
  std::vector<HashEntry> table(count, empty);
  for (const HashEntry& entry : old) {
    if (entry.blockIndex >= kHashEntryDeleted) continue;
    const std::string* name = nullptr;
    for (const std::string& candidate : known)
      if (name == nullptr && HasChecksOf(entry, candidate)) name = &candidate;
    if (name == nullptr) return std::nullopt;
    uint32_t i = HashName(name->c_str(), kHashTableIndex) & (count - 1);
    while (table[i].blockIndex < kHashEntryDeleted) i = (i + 1) & (count - 1);
    table[i] = entry;
  }
  return table;
}

// Entries and names matched by one merge land where placing each entry by
// its own name's lookup puts them, in tables grown, shrunk to full and with
// contested slots.
TEST(RehashTableTest, EntriesLandWhereTheirNamesStartInTheOldTablesOrder) {
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("dir\\file" + std::to_string(i) + ".bin");
  const std::vector<std::string> eight(many.begin(), many.begin() + 8);
  struct Case {
    std::string label;
    std::vector<std::string> listed;
    std::vector<std::string> stored;
    uint32_t count;
    std::vector<std::string> secondLocale = {};
    bool unknownEntry = false;
    bool deletedEntry = false;
  } cases[] = {
      {"grown", many, many, 64},
      {"shrunk, slots contested", many, many, 16},
      {"shrunk to full", eight, eight, 8},
      {"special files and a second locale",
       {"a.txt", "b.txt"},
       {"a.txt", "(listfile)", "b.txt", "(attributes)"},
       8,
       {"a.txt", "b.txt"}},
      {"case twins listed", {"A.TXT", "a.txt", "c"}, {"a.txt", "c"}, 4},
      {"a deleted entry is dropped", many, many, 32, {}, false, true},
      {"an entry no name has", many, many, 32, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HashTable table(32);
    if (c.deletedEntry) table.PutAt(5, 1, 2, kHashEntryDeleted);
    for (uint32_t i = 0; i < c.stored.size(); ++i) table.Put(c.stored[i], i);
    for (uint32_t i = 0; i < c.secondLocale.size(); ++i) table.Put(c.secondLocale[i], 20 + i, 0x409);
    if (c.unknownEntry) table.PutAt(9, 0x1234, 0x5678, 30);
    TablesInMemory archive(table, c.listed);
    const std::optional<std::vector<HashEntry>> expected = RehashByRule(table.slots(), c.listed, c.count);
    EXPECT_EQ(RehashTable(&archive, c.count), expected.has_value());
    EXPECT_EQ(Slots(archive.hashes), Slots(expected.value_or(table.slots())));
    EXPECT_EQ(archive.header.hashCount, expected ? c.count : 32u);
  }
}

// A caller may copy an entry already in the table; the insert grows the
// table, so it reads all it needs of the entry before the storage moves.
TEST(InsertFileEntryTest, AnEntryOfTheTableItselfIsCopiedWhole) {
  HashTable table(8);
  TablesInMemory archive(table, {"a.txt", "b.txt"});
  BlockEntry marker{};
  marker.flags = BLOCK_EXISTS | BLOCK_DELETE_MARKER;
  marker.fileSize = 3;
  archive.blocks.push_back(marker);
  archive.blocks.shrink_to_fit();
  ASSERT_EQ(archive.blocks.capacity(), 1u);
  ASSERT_TRUE(InsertFileEntry(&archive, "b.txt", archive.blocks[0], 1));
  ASSERT_EQ(archive.blocks.size(), 2u);
  EXPECT_EQ(archive.blocks[1].flags, static_cast<uint32_t>(BLOCK_EXISTS | BLOCK_DELETE_MARKER));
  EXPECT_EQ(archive.blocks[1].fileSize, 3u);
  EXPECT_EQ(archive.deleteMarkerStores, 1u);
}

}  // namespace
