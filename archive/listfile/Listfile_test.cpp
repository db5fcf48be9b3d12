/*
 * Checks the listfile parser, the name walk, the digest map, the archive's name list and the
 * loading of the attributes. Some tests work on small objects in memory; others write an archive
 * through the fixture, open it and look at its tables and at what goes to stderr. For the name
 * list, a slow model that matches one name at a time runs beside the real code over the same
 * tables, and the two results must be equal, messages included. The list is shared by its users,
 * so a test that acquires it releases it as many times.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/cipher/NameHash.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/WriteHandlers.h"
#include "archive/listfile/ExpectedDigests.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/lookup/NameList.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ApiFixture.h"
#include "archive/testsupport/TablesInMemory.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::WithListfile;
using archive_testing::BuilderFile;
using archive_testing::HasChecksOf;
using archive_testing::HashTable;
using archive_testing::TablesInMemory;

// Returns copies, because the pointers in `names` lead into blocks that are freed with the local
// object.
std::vector<std::string> Parsed(const std::string& text) {
  ListfileObject object;
  SetListfileText(&object, text.data(), text.size());
  return std::vector<std::string>(object.names.begin(), object.names.end());
}

// In "a\rb\r\n\r\n" the lone CR ends "a", the first CR LF ends "b" and the second ends an empty
// name. In "a\r" nothing follows the break, so no empty name is added. A line of 1023 characters
// is kept and one of 1024 is left out whole, without disturbing the "z" behind it.
TEST(ListfileTest, LinesEndAtEveryKindOfBreak) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb\r\n\r\n", {"a", "b", ""}},
      {"", {}},
      {"no break", {"no break"}},
      {"a\nb", {"a", "b"}},
      {"a\r", {"a"}},
      {std::string(1023, 'x') + "\n" + std::string(1024, 'y') + "\nz\n", {std::string(1023, 'x'), "z"}},
      // The last line is held to the same length as the others.
      {"a\n" + std::string(1024, 'y'), {"a"}},
      {"a\n" + std::string(1023, 'y'), {"a", std::string(1023, 'y')}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.names) << c.text.substr(0, 20);
}

// The text holds one of the three special names, so that one comes in its listed place, marked
// special, and the other two follow after the last listed name.
TEST(ListfileTest, NameWalkAddsTheSpecialNamesNotListed) {
  ListfileObject object;
  const std::string text = "b\r\n(listfile)\r\na\r\n";
  SetListfileText(&object, text.data(), text.size());
  NameWalk walk(&object);
  std::vector<std::pair<std::string, bool>> seen;
  const char* name = nullptr;
  bool special = false;
  while (walk.Next(&name, &special)) seen.emplace_back(name, special);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"b", false}, {"(listfile)", true}, {"a", false}, {"(signature)", true}, {"(attributes)", true}};
  EXPECT_EQ(seen, expected);
  // After a full walk both the position and the special names are used up; the restart must bring
  // back the first listed name.
  walk.Restart();
  ASSERT_TRUE(walk.Next(&name, &special));
  EXPECT_STREQ(name, "b");
}

// The two names take 12 and 4 bytes with their NULs, so the second goes into the block made for
// the first.
TEST(ListfileTest, AddedNamesAreKeptAndListed) {
  ListfileObject object;
  const char* first = AddListfileName(&object, "new\\one.bin");
  const char* second = AddListfileName(&object, "two");
  EXPECT_STREQ(first, "new\\one.bin");
  EXPECT_STREQ(second, "two");
  ASSERT_EQ(object.names.size(), 2u);
  EXPECT_EQ(object.blocks.size(), 1u);
  EXPECT_EQ(object.blocks[0].capacity, kListfileNameBlock);
}

// A null name sorts first, and equal names go by block number: the "a" of block 1 is given last
// but comes out before the "a" of block 2.
TEST(ListfileTest, NameListSortsWithoutRegardToCase) {
  std::vector<NameListEntry> list = {{"B", 1}, {"a", 2}, {"C", 0}, {nullptr, 5}, {"a", 1}};
  SortNameList(&list);
  std::vector<std::pair<std::string, uint32_t>> order;
  for (const NameListEntry& e : list) order.emplace_back(e.name ? e.name : "<null>", e.blockIndex);
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"<null>", 5}, {"a", 1}, {"a", 2}, {"B", 1}, {"C", 0}};
  EXPECT_EQ(order, expected);
}

// Six names bring 8 slots to the limit without growing the table. The seventh set finds 6 * 4 >= 8
// * 3 and doubles it to 16 before inserting.
TEST(ExpectedDigestsTest, GrowsAtThreeQuartersAndFindsAfterRemovals) {
  ExpectedDigestMap map;
  uint8_t digest[16] = {};
  for (int i = 0; i < 6; ++i) {
    digest[0] = static_cast<uint8_t>(i);
    SetExpectedDigest(&map, ("Name" + std::to_string(i)).c_str(), digest);
  }
  EXPECT_EQ(map.slots.size(), 8u);
  SetExpectedDigest(&map, "Name6", digest);
  EXPECT_EQ(map.slots.size(), 16u);
  for (int i = 7; i < 40; ++i) {
    digest[0] = static_cast<uint8_t>(i);
    SetExpectedDigest(&map, ("name" + std::to_string(i)).c_str(), digest);
  }
  uint8_t out[16] = {};
  // Keys ignore case; replacing keeps the count.
  ASSERT_TRUE(GetExpectedDigest(&map, "NAME3", out));
  EXPECT_EQ(out[0], 3);
  const uint32_t count = map.count;
  digest[0] = 99;
  SetExpectedDigest(&map, "name3", digest);
  EXPECT_EQ(map.count, count);
  // The table has 64 slots by now, and the 20 entries left at the end are too many for it to
  // shrink (80 is not below 32). So each removal takes the path that mends the probe run, and
  // finding the odd names afterwards shows that no run was left broken.
  for (int i = 0; i < 40; i += 2) ASSERT_TRUE(RemoveExpectedDigest(&map, ("name" + std::to_string(i)).c_str(), out));
  for (int i = 0; i < 40; ++i) {
    const bool found = GetExpectedDigest(&map, ("name" + std::to_string(i)).c_str(), out);
    EXPECT_EQ(found, i % 2 == 1) << i;
    if (found) {
      EXPECT_EQ(out[0], i == 3 ? 99 : i);
    }
  }
  // A key that is already gone is reported as such, not removed a second time.
  EXPECT_FALSE(RemoveExpectedDigest(&map, "name0", out));
}

class NameListTest : public ApiTest {};

// The listfile is wrong in two ways: "ghost.txt" is listed but not stored, and "a.txt" is stored
// but not listed. The first costs a message and the name's place in the list; the second is what
// makes the list incomplete.
TEST_F(NameListTest, IncompleteListfileIsReportedButItsNamesListed) {
  const std::vector<std::string> listed = {"b.txt", "ghost.txt"};
  const ArchiveHandle handle = Open(WriteArchive("n.uvk", WithListfile({{"a.txt", "a"}, {"b.txt", "b"}}, &listed)));
  Archive* archive = GetArchivePtr(handle, true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AcquireNameList(archive));
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Listfile references unknown file \"ghost.txt\"!"), std::string::npos);
  EXPECT_NE(messages.find("has an incomplete listfile!"), std::string::npos);
  std::vector<std::pair<std::string, bool>> names;
  for (const NameListEntry& e : *archive->nameList) names.emplace_back(e.name, e.blockIndex == kSpecialBlock);
  const std::vector<std::pair<std::string, bool>> expected = {{"(listfile)", true}, {"b.txt", false}};
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(AcquireNameList(archive));  // a second user sees the kept flag
  // Two acquisitions are open here, so this release still leaves one user with the list.
  ReleaseNameList(archive);
  EXPECT_FALSE(archive->nameList->empty());
  ReleaseNameList(archive);
  // The next user after the last gets the same list and flag, not made again.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AcquireNameList(archive));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(archive->nameList->size(), expected.size());
  ReleaseNameList(archive);
  ReleaseArchive(archive);
}

// A name stored in two locales has two hash entries: its listed block is the
// one a lookup in table order meets first, wherever the probe wrapped to.
TEST_F(NameListTest, ANameInTwoLocalesListsTheBlockTheTableMeetsFirst) {
  constexpr uint32_t kSlots = 64;
  // A name whose probe starts at the last slot, so that its second entry wraps to slot 0.
  std::string wrapping;
  for (int i = 0; wrapping.empty(); ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    // With 64 slots the low 6 bits of the hash choose the first slot; the loop tries "n0.txt",
    // "n1.txt" and so on until they give 63.
    if ((HashName(name.c_str(), kHashTableIndex) & (kSlots - 1)) == kSlots - 1) wrapping = name;
  }
  // For "a.txt" the english entry, block 0, comes before the neutral one in the table, so block 0
  // is listed. For the wrapping name block 0 takes slot 63 and block 1 goes on to slot 0, so a
  // reader starting at slot 0 meets block 1 first.
  struct Case {
    std::string name;
    uint32_t listedBlock;  // blocks are numbered in layout order
  } cases[] = {{"a.txt", 0}, {wrapping, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuilderFile english{c.name, "english"};
    english.locale = 0x409;
    archive_testing::ArchiveLayout layout = WithListfile({english, {c.name, "neutral"}});
    // The listfile is the last file of the layout; its text is replaced so that the name is listed
    // once, not once per locale.
    layout.files.back().data = c.name + "\r\n";
    ASSERT_EQ(layout.hashCount, kSlots);
    const ArchiveHandle handle = Open(WriteArchive("locales.uvk", layout));
    Archive* archive = GetArchivePtr(handle, true);
    // True although one of the two entries is not the listed block: an entry in another locale
    // counts as listed with its name.
    EXPECT_TRUE(AcquireNameList(archive));
    std::vector<uint32_t> blocks;
    for (const NameListEntry& e : *archive->nameList)
      if (e.name == c.name) blocks.push_back(e.blockIndex);
    // Comparing the whole vector also checks that the name is in the list just once.
    EXPECT_EQ(blocks, std::vector<uint32_t>{c.listedBlock});
    ReleaseNameList(archive);
    ReleaseArchive(archive);
    SFileCloseArchive(handle);
    Forget(handle);
  }
}

// "(attributes)" for n entries (the attributes file's own entry last, all zero).
std::string Attributes(uint32_t flags, uint32_t n, size_t patchBytes, const std::vector<uint8_t>& patch = {}) {
  // The header is two 32-bit values, 100 and the flags. Behind it come, for the flags 1, 2 and 4
  // in that order, 4, 8 and 16 bytes an entry, and for flag 8 the patch block. Flags 1 | 4 with 4
  // entries make 8 + 16 + 64 = 88 bytes.
  std::string bytes(8, '\0');
  archive_testing::PutU32(&bytes, 0, 100);
  archive_testing::PutU32(&bytes, 4, flags);
  if (flags & 1)
    for (uint32_t i = 0; i < n; ++i) {
      std::string crc(4, '\0');
      // The values differ by entry, so that a value read for the wrong block shows up.
      archive_testing::PutU32(&crc, 0, i + 1 < n ? 0xC0C00000u + i : 0);
      bytes += crc;
    }
  if (flags & 2)
    for (uint32_t i = 0; i < n; ++i) {
      std::string time(8, '\0');
      archive_testing::PutU64(&time, 0, i + 1 < n ? 0x1234567800ull + i : 0);
      bytes += time;
    }
  if (flags & 4)
    for (uint32_t i = 0; i < n; ++i) bytes += std::string(16, i + 1 < n ? static_cast<char>(0x40 + i) : '\0');
  if (flags & 8) {
    std::string block(patchBytes, '\0');
    // The block is patchBytes long whatever `patch` holds: missing bytes stay zero and surplus
    // ones are dropped.
    for (size_t i = 0; i < patch.size() && i < patchBytes; ++i) block[i] = static_cast<char>(patch[i]);
    bytes += block;
  }
  return bytes;
}

// With flags 1 | 4 the four entries need 88 bytes, so 89 and 87 are both refused. The unknown flag
// 0x100 makes the 89 bytes acceptable, since what it adds to the size cannot be checked.
TEST_F(NameListTest, AttributesLoadWhenTheirSizeFitsTheFlags) {
  struct Case {
    const char* what;
    uint32_t flags;
    int extraBytes;
    bool loads;
  } cases[] = {
      {"crc and md5", 1 | 4, 0, true},
      {"one byte more", 1 | 4, 1, false},
      {"one byte more with an unknown flag", 1 | 4 | 0x100, 1, true},
      {"one byte short", 1 | 4, -1, false},
      {"all four", 1 | 2 | 4 | 8, 0, true},
  };
  for (const Case& c : cases) {
    // Blocks: a, b, "(listfile)", "(attributes)".
    std::string attributes = Attributes(c.flags, 4, (4 + 6) / 8, {0x80});
    if (c.extraBytes > 0) attributes += std::string(c.extraBytes, '\0');
    if (c.extraBytes < 0) attributes.resize(attributes.size() - 1);
    auto layout = WithListfile({{"a", "A"}, {"b", "B"}});
    layout.files.push_back({"(attributes)", attributes});
    const ArchiveHandle handle = Open(WriteArchive(
        std::string("attr-") + std::to_string(c.flags) + "-" + std::to_string(c.extraBytes) + ".uvk", layout));
    Archive* archive = GetArchivePtr(handle, true);
    // Set before the load, so that the test can see an accepted attributes file clear the mark.
    SetExpectedDigestMark(archive, 0, true);
    testing::internal::CaptureStderr();
    // Refused attributes do not fail the table load. It returns true in each case, and the
    // difference shows in the message and in the values of the entries.
    EXPECT_TRUE(InitializeTables(archive));
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.find("Unable to read extra attributes") == std::string::npos, c.loads) << c.what;
    const BlockEntry a = GetBlockEntry(archive, 0);
    if (c.loads) {
      EXPECT_EQ(a.crc32, 0xC0C00000u) << c.what;
      EXPECT_EQ(a.md5[0], 0x40) << c.what;
      EXPECT_FALSE(GetExpectedDigestMark(archive, 0)) << c.what;
      EXPECT_EQ(GetBlockEntry(archive, 1).crc32, 0xC0C00001u) << c.what;
    } else {
      EXPECT_EQ(a.crc32, 0u) << c.what;
    }
    // The patch block is the single byte 0x80. Its bits are taken from the top one down, so block
    // 0 has the flag and block 1 does not.
    if (c.flags == (1 | 2 | 4 | 8)) {
      EXPECT_EQ(a.fileTime, 0x1234567800ull);
      EXPECT_EQ(a.patchFlag, 1);
      EXPECT_EQ(GetBlockEntry(archive, 1).patchFlag, 0);
    }
    ReleaseArchive(archive);
  }
}

TEST_F(NameListTest, PatchBlockIsPackedOnlyWhenTheSizeSaysSo) {
  // Nine entries: 7 files, the listfile, the attributes.
  std::vector<BuilderFile> files;
  for (int i = 0; i < 7; ++i) files.push_back({"f" + std::to_string(i), "x"});
  // One byte is enough for nine entries, (9 + 6) / 8 = 1, as the last entry, the attributes file's
  // own, gets no bit. 0x41 is 0100 0001, which marks entries 1 and 7. The 36 bytes are 9 values of
  // 4 bytes, and the 1 at byte 4 marks entry 1 alone.
  struct Case {
    size_t patchBytes;
    std::vector<uint8_t> patch;
    std::vector<uint8_t> flags;  // of f0..f6
  } cases[] = {
      {1, {0x41}, {0, 1, 0, 0, 0, 0, 0}},
      {36, {0, 0, 0, 0, 1, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0}},
  };
  int made = 0;
  for (const Case& c : cases) {
    auto layout = WithListfile(files);
    layout.files.push_back({"(attributes)", Attributes(8, 9, c.patchBytes, c.patch)});
    const ArchiveHandle handle = Open(WriteArchive("patch" + std::to_string(made++) + ".uvk", layout));
    Archive* archive = GetArchivePtr(handle, true);
    ASSERT_TRUE(InitializeTables(archive));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(GetBlockEntry(archive, i).patchFlag, c.flags[i]) << c.patchBytes << " " << i;
    // Entry 7 is the listfile: the lowest bit of 0x41 reaches it in the packed form, while its
    // 4-byte value in the other form is zero.
    EXPECT_EQ(GetBlockEntry(archive, 7).patchFlag, c.patchBytes == 1 ? 1 : 0);
    EXPECT_TRUE(SFileHasPatchBits(handle));
    ReleaseArchive(archive);
  }
}

// Flag 0x100 excuses an extra byte in the test of sizes above, so the refusal here must come from
// the sheer size: 8 + 512 * 3 + 1 = 1545 bytes for 3 entries.
TEST_F(NameListTest, OversizedAttributesAreRefusedBeforeReading) {
  auto layout = WithListfile({{"a", "A"}});
  layout.files.push_back({"(attributes)", Attributes(0x100, 3, 0) + std::string(512 * 3 + 1, '\0')});
  const ArchiveHandle handle = Open(WriteArchive("huge.uvk", layout));
  Archive* archive = GetArchivePtr(handle, true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(InitializeTables(archive));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to read extra attributes"), std::string::npos);
  ReleaseArchive(archive);
}

// Holds copies of the names, so that a result can still be compared after the archive's list has
// been released or made anew. Equality covers the order of the list, the flag and the text of the
// messages.
struct NameListResult {
  std::vector<std::pair<std::string, uint32_t>> list;
  bool complete = false;
  std::string messages;
  bool operator==(const NameListResult&) const = default;
};

// The name list as its rule states it, one name at a time: each listed
// name gets the block of the first entry in table order with its checks,
// the list is sorted, and each special name found goes in behind the names
// equal to it.
NameListResult NameListByRule(const std::vector<HashEntry>& table, const std::vector<std::string>& names) {
  NameListResult result;
  std::vector<bool> claimed(table.size(), false);
  // Marks each entry with the name's checks, not just the first, so that the entries of other
  // locales count as listed too. Slots with a block number above 0xFFFFFFFD are passed over.
  auto claim = [&](const std::string& name) {
    bool found = false;
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].blockIndex <= 0xFFFFFFFD && HasChecksOf(table[i], name)) found = claimed[i] = true;
    return found;
  };
  // Special names are claimed whether the listfile holds them or not, so an unlisted "(listfile)"
  // does not make the list incomplete.
  std::vector<std::string> specials;
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"})
    if (claim(special)) specials.push_back(special);
  for (const std::string& name : names) {
    auto first = std::find_if(table.begin(), table.end(),
                              [&](const HashEntry& e) { return e.blockIndex <= 0xFFFFFFFD && HasChecksOf(e, name); });
    if (first == table.end()) {
      // The text must agree with the library's to the letter, and the messages come in listfile
      // order, because the results are compared as a whole.
      result.messages += "Listfile references unknown file \"" + name + "\"!\n";
      continue;
    }
    // A special name that is also listed gets this entry with its real block, besides the one with
    // kSpecialBlock added further down.
    result.list.emplace_back(name, first->blockIndex);
    claim(name);
  }
  auto before = [](const std::pair<std::string, uint32_t>& a, const std::pair<std::string, uint32_t>& b) {
    const int order = strcasecmp(a.first.c_str(), b.first.c_str());
    return order != 0 ? order < 0 : a.second < b.second;
  };
  // Must be stable: names that differ in case alone can tie on both name and block, and then keep
  // the order of the listfile.
  std::stable_sort(result.list.begin(), result.list.end(), before);
  for (const std::string& special : specials) {
    const std::pair<std::string, uint32_t> entry{special, kSpecialBlock};
    // kSpecialBlock is the largest block number, so the upper bound lies behind the listed names
    // equal to the special one.
    result.list.insert(std::upper_bound(result.list.begin(), result.list.end(), entry, before), entry);
  }
  result.complete = true;
  // What makes the list incomplete is a stored entry that no name claimed; a listed name without
  // an entry does not.
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].blockIndex <= 0xFFFFFFFD && !claimed[i]) result.complete = false;
  if (!result.complete) result.messages += "Archive \"memory\" has an incomplete listfile!\n";
  return result;
}

// Acquires and releases in one call, copying the names before the release. When the archive hands
// out a list it already has, the messages come back empty, which the test of the kept list relies
// on.
NameListResult NameListOf(TablesInMemory* archive) {
  NameListResult result;
  testing::internal::CaptureStderr();
  result.complete = AcquireNameList(archive);
  result.messages = testing::internal::GetCapturedStderr();
  for (const NameListEntry& e : *archive->nameList) result.list.emplace_back(e.name, e.blockIndex);
  ReleaseNameList(archive);
  return result;
}

// The list built by sorting and merging both sides gives what the rule
// gives, whether the listfile is sorted or not, for special names listed
// or not, names that sort before them, case twins and entries that share
// one check with another name's.
TEST_F(NameListTest, TheListIsWhatMatchingEachNameInTurnGives) {
  // Used by the last case to make entries that agree with "a.txt" in one check but not in both.
  const uint32_t a1 = HashName("a.txt", kHashNameCheck1);
  struct Case {
    std::string label;
    std::vector<std::string> names;
    std::vector<std::string> stored;  // block i holds stored[i]
    std::vector<std::string> secondLocale = {};
    bool sharedCheck = false;  // entries with a.txt's check 1 and other checks 2
  } cases[] = {
      {"sorted",
       {"!first", "#2", "a.txt", "b\\c.txt", "B\\d.txt", "zz"},
       {"!first", "#2", "a.txt", "b\\c.txt", "B\\d.txt", "zz", "(listfile)", "(attributes)"}},
      {"unsorted",
       {"zz", "b\\c.txt", "a.txt", "#2", "!first", "B\\d.txt"},
       {"a.txt", "zz", "(attributes)", "#2", "b\\c.txt", "!first", "B\\d.txt", "(listfile)"}},
      {"sorted, special names listed",
       {"!first", "(attributes)", "(listfile)", "a.txt"},
       {"a.txt", "(listfile)", "!first", "(attributes)"}},
      {"special names listed, case twins",
       {"(listfile)", "A.TXT", "a.txt", "(attributes)", "m", "(listfile)"},
       {"a.txt", "m", "(listfile)", "(attributes)", "(signature)"}},
      {"unknown names, unlisted entries", {"a.txt", "ghost", "m", "zz"}, {"m", "a.txt", "hidden", "(listfile)"}},
      {"a name in two locales", {"a.txt", "m", "zz"}, {"zz", "a.txt", "m", "(listfile)"}, {"a.txt", "zz"}},
      {"one check shared", {"a.txt", "m", "zz"}, {"zz", "a.txt", "m", "(listfile)"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HashTable table(64);
    for (uint32_t i = 0; i < c.stored.size(); ++i) table.Put(c.stored[i], i);
    // Numbers from 40 up cannot meet those of the stored names, of which a case has at most eight.
    for (uint32_t i = 0; i < c.secondLocale.size(); ++i) table.Put(c.secondLocale[i], 40 + i, 0x409);
    // The second checks are the two extremes and that of "m", so code that compared one check
    // alone would give these entries to a name. They must stay unclaimed and make the list
    // incomplete.
    if (c.sharedCheck) {
      // Listed after a.txt's own entry in table order and before it, claimed by no name.
      for (uint32_t check2 : {0u, 0xFFFFFFFFu, HashName("m", kHashNameCheck2)}) table.PutAt(7, a1, check2, 50);
    }
    TablesInMemory archive(table, c.names);
    const NameListResult expected = NameListByRule(table.slots(), c.names);
    EXPECT_EQ(NameListOf(&archive), expected);
    // Names added later are matched as well as those read.
    const char* added = AddListfileName(archive.listfile, "hidden");
    ASSERT_NE(added, nullptr);
    std::vector<std::string> more = c.names;
    more.push_back("hidden");
    // Where "hidden" is stored, the added name turns an unlisted entry into a listed one and
    // completes the list. In the other cases it is one more unknown name and adds a message.
    EXPECT_EQ(NameListOf(&archive), NameListByRule(table.slots(), more));
  }
}

// The list outlives its users. Whatever changes what it is made of (the
// hash entries, their blocks, the listfile's names, the tables as a whole)
// makes the next user get it made anew; an unchanged archive's list is
// handed out again without being made (its messages are not repeated).
TEST_F(NameListTest, AKeptListIsMadeAnewAfterEveryChangeOfWhatItIsMadeOf) {
  using Change = void (*)(TablesInMemory*);
  const Change unchanged = nullptr;
  // "hidden" is stored as block 2 but missing from someListed, so listing it alters both the list
  // and its messages.
  const Change listed = [](TablesInMemory* a) { AddListfileName(a->listfile, "hidden"); };
  // A listed name that was not stored.
  const Change added = [](TablesInMemory* a) {
    const BlockEntry entry = a->blocks[0];  // the insert may move the table
    ASSERT_TRUE(InsertFileEntry(a, "ghost", entry, static_cast<uint32_t>(a->blocks.size())));
  };
  const Change deleted = [](TablesInMemory* a) { ASSERT_TRUE(RemoveFileEntry(a, "b.txt", -1)); };
  // The new file's entry goes in first; the old one leaves once it is written.
  const Change replaced = [](TablesInMemory* a) {
    // Looked up before the insert: afterwards two entries answer to "a.txt", and the remove must
    // take out the old one.
    const int32_t old = FindHashEntry(a, "a.txt", false);
    const BlockEntry entry = a->blocks[0];
    ASSERT_TRUE(InsertFileEntry(a, "a.txt", entry, static_cast<uint32_t>(a->blocks.size())));
    ASSERT_TRUE(RemoveFileEntry(a, "a.txt", old));
  };
  const Change rehashed = [](TablesInMemory* a) { ASSERT_TRUE(RehashTable(a, 128)); };
  // The length covers both names with their breaks, 7 + 8 = 15, without the NUL of the literal.
  const Change reread = [](TablesInMemory* a) { SetListfileText(a->listfile, "b.txt\r\nhidden\r\n", 15); };
  const Change dropped = [](TablesInMemory* a) { MarkTablesEmpty(a, 64); };
  // "ghost" is listed but not stored and "hidden" is stored but not listed. A list made from these
  // names therefore prints messages, and their absence shows that a kept list was handed out.
  const std::vector<std::string> someListed = {"a.txt", "b.txt", "ghost"};
  // A table is rehashed only when every stored name is known.
  const std::vector<std::string> allListed = {"a.txt", "b.txt", "ghost", "hidden"};
  struct Case {
    const char* label;
    Change change;
    const std::vector<std::string>& listed;
  } cases[] = {{"unchanged", unchanged, someListed},
               {"a name listed", listed, someListed},
               {"a file added", added, someListed},
               {"a file deleted", deleted, someListed},
               {"a file replaced", replaced, someListed},
               {"the table rehashed", rehashed, allListed},
               {"the listfile read anew", reread, someListed},
               {"the tables dropped", dropped, someListed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HashTable table(64);
    const std::vector<std::string> stored = {"a.txt", "b.txt", "hidden", "(listfile)"};
    for (uint32_t i = 0; i < stored.size(); ++i) table.Put(stored[i], i);
    TablesInMemory archive(table, c.listed);
    BlockEntry unplaced;
    unplaced.position = System_Ulvik::kUnplaced;
    unplaced.flags = BLOCK_EXISTS;
    // Gives the archive 4 block entries, one for each stored name, so a file that a change inserts
    // gets block number 4.
    archive.blocks.assign(stored.size(), unplaced);
    const NameListResult first = NameListOf(&archive);
    // Makes the list for the first time and checks it against the model, so that a wrong first
    // list is not mistaken for a wrong refresh.
    ASSERT_EQ(first, NameListByRule(table.slots(), c.listed));
    NameListResult expected = first;
    // Without a change the same list and flag are expected, but nothing printed.
    expected.messages.clear();
    if (c.change != nullptr) {
      c.change(&archive);
      // The model reads the table and names as the change left them, so the expected result does
      // not depend on where the change put its entries.
      expected = NameListByRule(
          archive.hashes, std::vector<std::string>(archive.listfile->names.begin(), archive.listfile->names.end()));
    }
    EXPECT_EQ(NameListOf(&archive), expected);
  }
}

// Appending "c\E" behind "C\d" keeps the order, as d comes before e whatever the case of the c;
// appending "a" there breaks it. A list already out of order stays so, whatever is added.
TEST(ListfileTest, SortednessIsToldWithoutRegardToCaseAndFollowsAddedNames) {
  struct Case {
    std::vector<std::string> names;
    bool sorted;
    std::string added;
    bool sortedAfter;
  } cases[] = {
      {{}, true, "a", true},
      {{"A", "b", "C\\d"}, true, "c\\E", true},
      {{"A", "b", "C\\d"}, true, "a", false},
      {{"a", "A"}, false, "z", false},  // case twins are not in strict order
      {{"b", "a", "c"}, false, "d", false},
  };
  for (const Case& c : cases) {
    ListfileObject object;
    const std::string text = archive_api_testing::ListfileText(c.names);
    SetListfileText(&object, text.data(), text.size());
    // This first call also leaves its count of names in order in the object. The second call goes
    // on from there, so the pair is what tests that added names are picked up.
    EXPECT_EQ(ListfileIsSorted(&object), c.sorted) << text;
    AddListfileName(&object, c.added.c_str());
    EXPECT_EQ(ListfileIsSorted(&object), c.sortedAfter) << text << c.added;
  }
}

TEST(ListfileTest, SortingByChecksKeepsTheOrderOfEqualPairs) {
  struct Item {
    uint32_t check1;
    uint32_t check2;
    uint32_t from;
    bool operator==(const Item&) const = default;
  };
  // `from` is the place an item started at. As it takes part in the comparison, two items with
  // equal checks that changed places make the test fail.
  std::vector<Item> items;
  // A fixed seed gives the same items in each run. 2000 items over 7 * 5 = 35 check pairs leave
  // many equal pairs, and the factor 0x10000001 makes check 1 differ in both its lowest and its
  // highest byte.
  std::mt19937 random(70);
  // Check 1 from a few values, so that its runs must be put in order by check 2.
  for (uint32_t i = 0; i < 2000; ++i)
    items.push_back({static_cast<uint32_t>(random() % 7) * 0x10000001u, static_cast<uint32_t>(random() % 5), i});
  std::vector<Item> expected = items;
  // The reference is one stable sort by both checks at once, where SortByChecks goes by check 1
  // first and then orders each run by check 2.
  std::stable_sort(expected.begin(), expected.end(), ChecksBefore<Item, Item>);
  SortByChecks(&items);
  EXPECT_EQ(items, expected);
}

}  // namespace
