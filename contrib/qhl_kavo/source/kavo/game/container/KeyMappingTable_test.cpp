/*
 * Checks the table that maps 9-byte container keys to file spans and their resident ranges, from
 * its on-disk layout to its behaviour while a second process appends. Index files come from two
 * sources: the table's own CreateEmpty, or images assembled in memory, which are bound directly or
 * written out as version 1. Most tests then follow one path: bind a version, append update
 * entries, look keys up, merge into the next version and bind that. A merge leaves the writing
 * table on its old version, so tests bind again before they look at the result. Damaged images are
 * judged by the logged message, since the returned code is the same for each of them.
 */
#include "kavo/game/container/KeyMappingTable.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo/testsupport/IndexFileImage.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

using test::IndexFileImage;
using test::IndexKey;

// Copies the bytes out, because the object IndexKey returns lives only until the end of that
// statement. A source shorter than 9 bytes would be read past its end.
ContainerKey Key(const std::string& text) {
  ContainerKey key;
  std::memcpy(key.bytes, IndexKey(text).data(), 9);
  return key;
}

// Collects the resident ranges as half-open pairs of absolute offsets: a fully resident record at
// 1000 with size 100 gives {1000, 1100}. A key with nothing resident gives an empty list.
std::vector<std::pair<uint64_t, uint64_t>> Ranges(KeyMappingState& state) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < state.resident.Count(); ++i) {
    uint64_t a, b;
    state.resident.Range(i, &a, &b);
    out.push_back({a, b});
  }
  return out;
}

// Returns -1 when stat fails, which lets a test assert that a file does not exist as well as how
// large it is.
off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// GoogleTest builds a new fixture for each test, and the tables within one test share its
// directory, which is how one table comes to read what another wrote.
class KeyMappingTableTest : public ::testing::Test {
 protected:
  // CreateEmpty writes the file and Bind then opens it, so the order matters. A failed ASSERT here
  // returns from this helper only; the calling test carries on with an unbound table.
  void Create(KeyMappingTable& table, uint32_t version = 1) {
    ASSERT_EQ(table.CreateEmpty(uint64_t{1} << 38, 30, version), CE_SUCCESS);
    ASSERT_EQ(table.Bind(version), CE_SUCCESS);
  }
  // The image written as its bucket's version 1.
  void WriteVersionOne(const IndexFileImage& image) {
    const std::vector<uint8_t> bytes = image.Build();
    char name[32];
    // The name is two hex digits of bucket and eight of version, so bucket 6 gives 0600000001.idx.
    // It must match what PathOf builds, or Bind(1) will not find the file.
    std::snprintf(name, sizeof name, "%02x00000001.idx", static_cast<unsigned>(image.bucket));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test binds it.
    std::ofstream(dir_ / std::string(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  test::TempDir dir_;
};

TEST_F(KeyMappingTableTest, AnEmptyFileHasTheFixedLayoutAndNeedsNoNewVersion) {
  KeyMappingTable table(dir_.path().c_str(), 10);
  ASSERT_EQ(table.CreateEmpty(uint64_t{1} << 38, 30, 3), CE_SUCCESS);
  const std::string path = dir_ / "0a00000003.idx";
  // 4096 bytes come before the update section, then 120 pages of 512 bytes: 4096 + 61440 = 65536.
  // Each page counts for 21 slots, which gives the 2520 slots expected below.
  EXPECT_EQ(FileSize(path), 65536);
  ASSERT_EQ(table.Bind(3), CE_SUCCESS);
  EXPECT_EQ(table.UpdateSlotCount(), 120u * 21);
  EXPECT_EQ(table.GetSegmentBits(), 30);
  EXPECT_EQ(table.GetMaxSize(), uint64_t{1} << 38);
  EXPECT_EQ(table.GetKeyBytes(), 9u);
  std::string bytes = dir_.ReadFile("0a00000003.idx");
  EXPECT_EQ(bytes.substr(32, 8), std::string(8, '\0'));  // empty sorted section, hash 0
  uint32_t version = 0;
  // With no update entries there is nothing to merge: the call succeeds, hands back the bound
  // version 3 and leaves no file for version 4.
  EXPECT_EQ(table.WriteNewVersion(&version), CE_SUCCESS);
  EXPECT_EQ(version, 3u);
  EXPECT_EQ(FileSize(dir_ / "0a00000004.idx"), -1);
}

TEST_F(KeyMappingTableTest, DirectorySpellingsGiveTheSameNames) {
  // Backslashes become slashes and one separator is kept whether or not the caller ended the
  // directory with one, so all three spellings lead to the same file.
  KeyMappingTable a("C:\\x\\", 1), b("C:/x", 1), c("C:/x/", 1);
  EXPECT_EQ(a.PathOf(2), "C:/x/0100000002.idx");
  EXPECT_EQ(b.PathOf(2), a.PathOf(2));
  EXPECT_EQ(c.PathOf(2), a.PathOf(2));
  // Staging changes the extension alone, so a staged file sits beside the index under a name that
  // differs by one underscore.
  a.SetStaging(true);
  EXPECT_EQ(a.PathOf(2), "C:/x/0100000002._idx");
  KeyMappingTable none("", 1);
  EXPECT_TRUE(none.GetPath().empty());
}

TEST_F(KeyMappingTableTest, SortedRunsDecodeToMappingAndResidentRanges) {
  IndexFileImage image;
  // The first entry of a key is its mapping. Standing alone it means the whole record is resident;
  // entries that follow under the same key list the resident pieces instead, and a single piece of
  // size 0 means that nothing is.
  image.bucket = 2;
  image.sorted = {{"full", 1000, 100}, {"none", 2000, 100}, {"none", 0, 0},
                  {"two", 3000, 100},  {"two", 3000, 10},   {"two", 3050, 20}};
  image.updates = {{"late", 5000, 50, KMU_ADD_NON_RESIDENT}, {"late", 5010, 5, KMU_ADD_RESIDENT_SPAN}};
  // Declared ahead of the table, so the buffer is destroyed after it and outlives whatever use the
  // table makes of it.
  std::vector<uint8_t> bytes = image.Build();
  KeyMappingTable table(dir_.path().c_str(), 2);
  ASSERT_EQ(table._Bind(bytes.data(), static_cast<uint32_t>(bytes.size())), CE_SUCCESS);

  struct {
    const char* key;
    bool exists;
    uint64_t location;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  } cases[] = {
      {"full", true, 1000, {{1000, 1100}}}, {"none", true, 2000, {}}, {"two", true, 3000, {{3000, 3010}, {3050, 3070}}},
      {"late", true, 5000, {{5010, 5015}}}, {"absent", false, 0, {}},
  };
  for (auto& c : cases) {
    KeyMappingState state;
    table.Lookup(Key(c.key), &state);
    EXPECT_EQ(state.exists, c.exists) << c.key;
    EXPECT_EQ(state.location, c.location) << c.key;
    EXPECT_EQ(Ranges(state), c.ranges) << c.key;
  }
  // Six sorted and two update entries describe four keys: entries of one key count once, and a key
  // found only in the update section counts too.
  EXPECT_EQ(table.CountEntries(false), 4u);
}

TEST_F(KeyMappingTableTest, AppendChecksTheStatusAgainstTheCurrentState) {
  KeyMappingTable table(dir_.path().c_str(), 0);
  Create(table);
  // The record covers 4096 up to 4196, and the span cases below are measured against those two
  // ends.
  const ContainerFileSpan record{4096, 100};
  ASSERT_EQ(table.AppendUpdate(Key("k"), KMU_ADD_NON_RESIDENT, &record), CE_SUCCESS);
  // The rows share one table and run in order, so each starts from the state the earlier ones
  // left. Adding {4186, 10} makes the last ten bytes resident; {4187, 10} would end at 4197 and
  // fails; {4188, 4} already lies inside and succeeds without an entry. The final add at 8192
  // succeeds only because the row before it removed the key. Reordering rows changes the expected
  // results.
  struct {
    const char* key;
    uint8_t status;
    ContainerFileSpan span;
    CE expected;
    bool writes;
  } cases[] = {
      {"k", 0, {}, CE_SUCCESS, false},
      {"k", KMU_ADD_RESIDENT, {9000, 1}, CE_EXISTS, false},
      {"absent", KMU_REMOVE, {}, CE_NOT_FOUND, false},
      {"absent", KMU_MARK_RESIDENT, {}, CE_NOT_FOUND, false},
      {"k", KMU_MARK_NON_RESIDENT, {}, CE_SUCCESS, false},  // nothing resident already
      {"k", KMU_REMOVE_RESIDENT_SPAN, {4100, 10}, CE_SUCCESS, false},
      {"k", KMU_ADD_RESIDENT_SPAN, {4096 + 90, 10}, CE_SUCCESS, true},  // ends exactly at the record's end
      {"k", KMU_ADD_RESIDENT_SPAN, {4096 + 91, 10}, CE_FAILURE, false},
      {"k", KMU_ADD_RESIDENT_SPAN, {4096 + 92, 4}, CE_SUCCESS, false},  // already resident
      {"k", KMU_ADD_RESIDENT_SPAN, {4000, 10}, CE_FAILURE, false},
      {"k", 8, {}, CE_FAILURE, false},
      {"absent", 8, {}, CE_FAILURE, false},
      {"k", KMU_MARK_RESIDENT, {}, CE_SUCCESS, true},
      {"k", KMU_MARK_RESIDENT, {}, CE_SUCCESS, false},
      {"k", KMU_REMOVE_RESIDENT_SPAN, {4096 + 40, 20}, CE_SUCCESS, true},
      {"k", KMU_REMOVE, {}, CE_SUCCESS, true},
      {"k", KMU_ADD_RESIDENT, {8192, 7}, CE_SUCCESS, true},
  };
  for (auto& c : cases) {
    // Success alone does not tell whether an entry was written, so the slot count is compared too:
    // a request that changes nothing, or is refused, must not use up a slot.
    uint32_t before = table.UsedUpdateSlots();
    EXPECT_EQ(table.AppendUpdate(Key(c.key), c.status, &c.span), c.expected) << c.key << " " << int(c.status);
    EXPECT_EQ(table.UsedUpdateSlots(), before + (c.writes ? 1 : 0)) << c.key << " " << int(c.status);
  }
  KeyMappingState state;
  table.Lookup(Key("k"), &state);
  EXPECT_EQ(state.location, 8192u);
  EXPECT_EQ(state.size, 7u);
  EXPECT_EQ(Ranges(state), (std::vector<std::pair<uint64_t, uint64_t>>{{8192, 8199}}));
}

TEST_F(KeyMappingTableTest, RemovingTheMiddleSplitsAndAddingItBackMerges) {
  KeyMappingTable table(dir_.path().c_str(), 0);
  Create(table);
  // The middle span covers 40 up to 60, so removing it leaves a piece on each side of the record.
  const ContainerFileSpan record{0, 100}, middle{40, 20};
  ASSERT_EQ(table.AppendUpdate(Key("k"), KMU_ADD_RESIDENT, &record), CE_SUCCESS);
  ASSERT_EQ(table.AppendUpdate(Key("k"), KMU_REMOVE_RESIDENT_SPAN, &middle), CE_SUCCESS);
  KeyMappingState state;
  table.Lookup(Key("k"), &state);
  EXPECT_EQ(Ranges(state), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 40}, {60, 100}}));
  ASSERT_EQ(table.AppendUpdate(Key("k"), KMU_ADD_RESIDENT_SPAN, &middle), CE_SUCCESS);
  table.Lookup(Key("k"), &state);
  // The pieces 0 to 40, 40 to 60 and 60 to 100 only touch, yet they must come back as one range
  // and not as three neighbours.
  EXPECT_EQ(Ranges(state), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}}));
}

// Look-ups keep the update entries of each key in memory; what another writer
// appends to the shared file after a look-up must still count, in order, and
// nothing kept may outlive a rebind.
TEST_F(KeyMappingTableTest, ALookUpSeesWhatAnotherTableAppendedSinceAndNothingStaleAfterARebind) {
  KeyMappingTable writer(dir_.path().c_str(), 0);
  Create(writer);
  KeyMappingTable reader(dir_.path().c_str(), 0);
  // The reader has its own binding of the same file, and nothing but the file tells it what the
  // writer appends.
  ASSERT_EQ(reader.Bind(1), CE_SUCCESS);
  const ContainerFileSpan record{0, 100}, middle{40, 20}, other{500, 10};
  ASSERT_EQ(writer.AppendUpdate(Key("k"), KMU_ADD_RESIDENT, &record), CE_SUCCESS);
  KeyMappingState state;
  reader.Lookup(Key("k"), &state);
  EXPECT_EQ(Ranges(state), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}}));
  // A miss is worth testing as well: the key is absent now and appended later, so a remembered
  // absence must not hide the new entry.
  reader.Lookup(Key("j"), &state);
  EXPECT_FALSE(state.exists);

  ASSERT_EQ(writer.AppendUpdate(Key("k"), KMU_REMOVE_RESIDENT_SPAN, &middle), CE_SUCCESS);
  ASSERT_EQ(writer.AppendUpdate(Key("j"), KMU_ADD_NON_RESIDENT, &other), CE_SUCCESS);
  reader.Lookup(Key("k"), &state);
  EXPECT_EQ(Ranges(state), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 40}, {60, 100}}));
  reader.Lookup(Key("j"), &state);
  EXPECT_TRUE(state.exists);
  EXPECT_EQ(state.location, 500u);

  // The merged version starts with an empty update section; entries appended
  // there take slots the old version's entries had.
  uint32_t version = 0;
  ASSERT_EQ(writer.WriteNewVersion(&version), CE_SUCCESS);
  ASSERT_EQ(writer.Bind(version), CE_SUCCESS);
  ASSERT_EQ(reader.Bind(version), CE_SUCCESS);
  // This entry takes the first slot of the new update section, the slot which held the add of k in
  // the old version. Entries remembered by slot from before the rebind would give the wrong answer
  // for both keys.
  ASSERT_EQ(writer.AppendUpdate(Key("j"), KMU_REMOVE, nullptr), CE_SUCCESS);
  reader.Lookup(Key("j"), &state);
  EXPECT_FALSE(state.exists);
  // No update entry mentions k in this version, so its split ranges must come from the merged
  // sorted section.
  reader.Lookup(Key("k"), &state);
  EXPECT_EQ(Ranges(state), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 40}, {60, 100}}));
}

TEST_F(KeyMappingTableTest, AFullUpdateSectionMergesIntoANewVersion) {
  KeyMappingTable table(dir_.path().c_str(), 5);
  Create(table);
  const uint32_t slots = table.UpdateSlotCount();
  ASSERT_EQ(slots, 2520u);
  // Keys 0..2399 added; every tenth removed again; key 1 made partly resident.
  uint32_t appended = 0;
  // Ten keys use eleven slots, ten adds and one remove, and key 1 takes one more. That is 229 * 11
  // + 1 = 2520, so the section is full after 2290 keys.
  for (uint32_t i = 0; appended < slots; ++i) {
    char name[10];
    std::snprintf(name, sizeof name, "k%07u", i);
    ContainerFileSpan span{uint64_t{i} * 1000, 500};
    ASSERT_EQ(table.AppendUpdate(Key(name), KMU_ADD_RESIDENT, &span), CE_SUCCESS);
    ++appended;
    // The second entry of a key needs its own check for room, since the add just before it may
    // have taken the last slot.
    if (i % 10 == 0 && appended < slots) {
      ASSERT_EQ(table.AppendUpdate(Key(name), KMU_REMOVE, nullptr), CE_SUCCESS);
      ++appended;
    } else if (i == 1 && appended < slots) {
      ContainerFileSpan part{1100, 100};
      ASSERT_EQ(table.AppendUpdate(Key(name), KMU_REMOVE_RESIDENT_SPAN, &part), CE_SUCCESS);
      ++appended;
    }
  }
  ContainerFileSpan more{1, 1};
  // The key is new, so it cannot be answered without writing an entry. A full section has its own
  // error code, which tells the caller to merge and not that the request was bad.
  EXPECT_EQ(table.AppendUpdate(Key("extra"), KMU_ADD_RESIDENT, &more), CE_internal_UPDATE_SECTION_FULL);

  std::vector<std::pair<std::string, KeyMappingState>> before;
  // Uses nothing but the user pointer, and copies key and state, so that the lists taken before
  // and after the merge can be compared once both enumerations are over.
  auto collect = [](void* user, const ContainerKey& key, KeyMappingState& state) {
    static_cast<std::vector<std::pair<std::string, KeyMappingState>>*>(user)->push_back(
        {std::string(reinterpret_cast<const char*>(key.bytes), 9), state});
    return true;
  };
  ASSERT_EQ(table.Enumerate(collect, &before, false), CE_SUCCESS);
  uint32_t version = 0;
  ASSERT_EQ(table.WriteNewVersion(&version), CE_SUCCESS);
  ASSERT_EQ(version, 2u);
  EXPECT_EQ(table.GetVersion(), 1u);  // still bound to the old one
  const off_t size = FileSize(dir_ / "0500000002.idx");
  EXPECT_EQ(size % 65536, 0);

  KeyMappingTable merged(dir_.path().c_str(), 5);
  ASSERT_EQ(merged.Bind(2), CE_SUCCESS);
  EXPECT_EQ(merged.UsedUpdateSlots(), 0u);
  // The update section starts on a 4096-byte boundary, that is 8 pages, and the file ends on a
  // 65536-byte one, 128 pages. At least 60 pages are needed, and the first multiple of 8 that
  // suffices is 64. Where fewer than 60 would be left, another 128 are added, so the count stays
  // below 188.
  EXPECT_GE(merged.UpdateSlotCount(), 64u * 21);
  EXPECT_LE(merged.UpdateSlotCount(), 188u * 21);
  std::vector<std::pair<std::string, KeyMappingState>> after;
  ASSERT_EQ(merged.Enumerate(collect, &after, false), CE_SUCCESS);
  ASSERT_EQ(after.size(), before.size());
  // Compared by position: enumeration must give the same key order whether the keys lie in the
  // update section, as before the merge, or in the sorted one.
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    EXPECT_EQ(after[i].second.location, before[i].second.location);
    EXPECT_EQ(Ranges(after[i].second), Ranges(before[i].second)) << i;
  }
  KeyMappingState state;
  merged.Lookup(Key("k0000000"), &state);
  EXPECT_FALSE(state.exists);
  // Key 1 covered 1000 up to 1500 and lost 1100 up to 1200, so the merge has to write it as a
  // mapping followed by two resident pieces.
  merged.Lookup(Key("k0000001"), &state);
  EXPECT_EQ(Ranges(state), (std::vector<std::pair<uint64_t, uint64_t>>{{1000, 1100}, {1200, 1500}}));
}

TEST_F(KeyMappingTableTest, EnumerationReportsRemovalsAndStops) {
  // Key b is appended before a, yet a is reported first: the order is that of the keys, and the
  // order of appending counts only within one key.
  KeyMappingTable table(dir_.path().c_str(), 0);
  Create(table);
  ContainerFileSpan span{0, 10};
  ASSERT_EQ(table.AppendUpdate(Key("b"), KMU_ADD_RESIDENT, &span), CE_SUCCESS);
  ASSERT_EQ(table.AppendUpdate(Key("a"), KMU_ADD_RESIDENT, &span), CE_SUCCESS);
  ASSERT_EQ(table.AppendUpdate(Key("a"), KMU_REMOVE, nullptr), CE_SUCCESS);
  ASSERT_EQ(table.AppendUpdate(Key("a"), KMU_ADD_NON_RESIDENT, &span), CE_SUCCESS);
  std::vector<std::string> seen;
  auto record = [](void* user, const ContainerKey& key, KeyMappingState& state) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(1, static_cast<char>(key.bytes[0])) +
                                                            (state.exists ? "+" : "-"));
    return true;
  };
  // With true as the last argument a removal is a visit of its own, with exists false, ahead of
  // the state the key was given afterwards. Hence a appears twice, and CountEntries(true) is 3
  // where CountEntries(false) is 2.
  ASSERT_EQ(table.Enumerate(record, &seen, true), CE_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"a-", "a+", "b+"}));
  EXPECT_EQ(table.CountEntries(true), 3u);
  EXPECT_EQ(table.CountEntries(false), 2u);
  auto stop = [](void*, const ContainerKey&, KeyMappingState&) { return false; };
  // A callback that returns false ends the walk, and the caller can tell this from a completed one
  // by the code.
  EXPECT_EQ(table.Enumerate(stop, nullptr, false), CE_INTERRUPTED);
  EXPECT_EQ(table.Enumerate(nullptr, nullptr, false), CE_INVALID_ARGUMENT);
}

TEST_F(KeyMappingTableTest, DamagedImagesAreRefusedAtTheirStep) {
  IndexFileImage base;
  base.bucket = 3;
  base.sorted = {{"a", 100, 10}};
  base.updates = {{"b", 200, 20, KMU_ADD_RESIDENT}};
  // The undamaged image is the source of the byte-level cases. It is bound at the end as well, to
  // show that the refusals come from the damage and not from the image.
  const std::vector<uint8_t> good = base.Build();
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* message;
  };
  std::vector<Case> cases;
  IndexFileImage small = base;
  small.headerSize = 15;
  cases.push_back({"header size 15", small.Build(), "Invalid header size: 15"});
  IndexFileImage other = base;
  other.bucket = 4;
  cases.push_back({"other bucket", other.Build(), "bucket: 4"});
  std::vector<uint8_t> sortedFlip = good;
  // The sorted entries begin at offset 40, so this changes a byte in the key of the first one and
  // the sorted section's hash no longer matches.
  sortedFlip[40 + 3] ^= 1;
  cases.push_back({"sorted byte", sortedFlip, "_Bind data error 4"});
  std::vector<uint8_t> updateFlip = good;
  // The update section of this small image starts at 4096; byte 10 belongs to its first entry,
  // which is followed by nothing that could excuse it except its own hash word.
  updateFlip[4096 + 10] ^= 1;
  cases.push_back({"update byte", updateFlip, "_Bind data error 7"});
  std::vector<uint8_t> headerFlip = good;
  headerFlip[15] ^= 1;
  cases.push_back({"header byte", headerFlip, "Invalid header"});
  // Keeps one 512-byte page less than the smallest update section of 30720 bytes, so the length is
  // refused whatever the entries hold.
  std::vector<uint8_t> shortUpdate(good.begin(), good.begin() + 4096 + 30720 - 512);
  cases.push_back({"short update section", shortUpdate, "_Bind data error 6"});
  for (Case& c : cases) {
    // A capture for each case, so a message logged for an earlier image cannot satisfy a later
    // one.
    test::LogCapture log;
    KeyMappingTable table(dir_.path().c_str(), 3);
    EXPECT_EQ(table._Bind(c.image.data(), static_cast<uint32_t>(c.image.size())), CE_FAILURE) << c.name;
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "KeyMappingTable", c.message)) << c.name << "\n" << log.All();
  }
  KeyMappingTable table(dir_.path().c_str(), 3);
  EXPECT_EQ(table._Bind(good.data(), static_cast<uint32_t>(good.size())), CE_SUCCESS);
}

// An entry's hash word is written after its other bytes, and not in one
// piece: a last entry whose word holds only some of its bytes was being
// written and stands; any other partial word is damage.
TEST_F(KeyMappingTableTest, OnlyTheLastEntryMayHaveAHashWordWrittenInPart) {
  IndexFileImage base;
  base.bucket = 3;
  base.updates = {{"b", 200, 20, KMU_ADD_RESIDENT}, {"c", 300, 30, KMU_ADD_RESIDENT}};
  struct Case {
    const char* name;
    uint32_t slot;      // whose word is cut
    uint32_t keepMask;  // the bytes of the word that were written
    bool binds;
  } cases[] = {
      {"last entry, low bytes written", 1, 0x0000ffff, true},
      {"last entry, one middle byte written", 1, 0x00ff0000, true},
      {"first of two entries, low bytes written", 0, 0x0000ffff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = base.Build();
    // The hash word is the first four bytes of an entry. Plain multiplication by the entry size
    // finds the slot only within the first page, that is for slots below 21.
    uint8_t* word = image.data() + 4096 + c.slot * KeyMappingTable::kUpdateEntrySize;
    uint32_t value;
    std::memcpy(&value, word, 4);
    // Clears the bytes that were not yet written. On a little-endian machine 0x0000ffff keeps the
    // first two bytes in memory, and 0x00ff0000 keeps the third alone.
    value &= c.keepMask;
    std::memcpy(word, &value, 4);
    test::LogCapture log;
    KeyMappingTable table(dir_.path().c_str(), 3);
    ASSERT_EQ(table._Bind(image.data(), static_cast<uint32_t>(image.size())), c.binds ? CE_SUCCESS : CE_FAILURE);
    if (!c.binds) {
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "KeyMappingTable", "_Bind data error 7")) << log.All();
      continue;
    }
    KeyMappingState state;
    table.Lookup(Key("c"), &state);
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.location, 300u);
    // The entry with the partial word still counts as used, so both slots are taken.
    EXPECT_EQ(table.UsedUpdateSlots(), 2u);
  }
}

TEST_F(KeyMappingTableTest, CommittingAStagedTableRenamesItToTheIndexName) {
  KeyMappingTable table(dir_.path().c_str(), 7);
  table.SetStaging(true);
  Create(table, 4);
  ContainerFileSpan span{0, 10};
  ASSERT_EQ(table.AppendUpdate(Key("x"), KMU_ADD_RESIDENT, &span), CE_SUCCESS);
  uint32_t version = 0;
  // The append to staged version 4 is merged on commit, so the result carries the next number, 5,
  // and the table stops using the staging name.
  ASSERT_EQ(table.CommitStaging(&version), CE_SUCCESS);
  EXPECT_EQ(version, 5u);
  EXPECT_FALSE(table.IsStaging());
  EXPECT_GT(FileSize(dir_ / "0700000005.idx"), 0);
  EXPECT_EQ(FileSize(dir_ / "0700000005._idx"), -1);
  // The commit is followed by an explicit Bind, which now resolves to the plain index name. The
  // key appended while staged must be there.
  ASSERT_EQ(table.Bind(5), CE_SUCCESS);
  KeyMappingState state;
  table.Lookup(Key("x"), &state);
  EXPECT_TRUE(state.exists);
  KeyMappingTable plain(dir_.path().c_str(), 7);
  // A table that was not put into staging has nothing to rename, so the call is refused.
  EXPECT_EQ(plain.CommitStaging(&version), CE_INVALID_ARGUMENT);
}

// Many keys, some with runs of several sorted entries that straddle the
// places the search samples: every key is found (and every gap misses), and
// a merge of scattered updates keeps every untouched run entry for entry.
TEST_F(KeyMappingTableTest, ManySortedRunsAreFoundAndMergedEntryForEntry) {
  struct Model {
    bool exists;
    uint64_t location;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  // The expected state of each key, kept in step with the table by hand; the check below compares
  // the two after each stage.
  std::map<std::string, Model> model;
  IndexFileImage image;
  image.bucket = 6;
  uint32_t straddling = 0;
  // Only even numbers get a key. The odd ones fall between neighbours and serve as the misses.
  for (uint32_t i = 0; i < 800; i += 2) {
    char name[10];
    std::snprintf(name, sizeof name, "s%04u", i);
    const uint64_t at = uint64_t{i} * 1000;
    const size_t start = image.sorted.size();
    image.sorted.push_back({name, at, 100});
    if (i % 6 == 0) {  // mapping, then two resident pieces
      image.sorted.push_back({name, at, 10});
      image.sorted.push_back({name, at + 50, 20});
      model[name] = {true, at, {{at, at + 10}, {at + 50, at + 70}}};
    } else {
      model[name] = {true, at, {{at, at + 100}}};
    }
    // Counts runs whose first and last entries fall in different groups of 64. Three keys take 3 +
    // 1 + 1 = 5 entries, so s0228 takes entries 190 to 192 and crosses from group 2 into group 3.
    // The assertion below guards against a change of the numbers that would leave no such run.
    if (start / 64 != (image.sorted.size() - 1) / 64) ++straddling;
  }
  ASSERT_GT(straddling, 2u);
  WriteVersionOne(image);
  KeyMappingTable table(dir_.path().c_str(), 6);
  ASSERT_EQ(table.Bind(1), CE_SUCCESS);

  auto check = [&](KeyMappingTable& t, const char* when) {
    // Goes past the last sorted key, s0798, so that a search running off the end is covered too.
    for (uint32_t i = 0; i < 802; ++i) {
      char name[10];
      std::snprintf(name, sizeof name, "s%04u", i);
      const auto found = model.find(name);
      KeyMappingState state;
      t.Lookup(Key(name), &state);
      const bool exists = found != model.end() && found->second.exists;
      ASSERT_EQ(state.exists, exists) << when << " " << name;
      if (!exists) continue;
      EXPECT_EQ(state.location, found->second.location) << when << " " << name;
      EXPECT_EQ(Ranges(state), found->second.ranges) << when << " " << name;
    }
  };
  check(table, "sorted");

  // First and last keys, keys inside and between runs, several entries of one key.
  for (uint32_t i : {0u, 14u, 15u, 126u, 127u, 128u, 400u, 798u, 799u, 801u}) {
    char name[10];
    std::snprintf(name, sizeof name, "s%04u", i);
    // Indexing the map inserts a missing key with exists false, so keys such as s0015 and s0801
    // take the branch that adds them.
    Model& m = model[name];
    ContainerFileSpan span{uint64_t{i} * 1000, 100};
    if (m.exists) {
      ASSERT_EQ(table.AppendUpdate(Key(name), KMU_REMOVE, nullptr), CE_SUCCESS) << name;
      m = {false, 0, {}};
      // Numbers divisible by 4 stay removed. The other existing keys are added again without
      // resident data, which gives them several update entries to be applied in order.
      if (i % 4 == 0) continue;
      ASSERT_EQ(table.AppendUpdate(Key(name), KMU_ADD_NON_RESIDENT, &span), CE_SUCCESS) << name;
      m = {true, span.offset, {}};
    } else {
      ASSERT_EQ(table.AppendUpdate(Key(name), KMU_ADD_RESIDENT, &span), CE_SUCCESS) << name;
      m = {true, span.offset, {{span.offset, span.offset + 100}}};
    }
    ContainerFileSpan piece{span.offset + 20, 30};
    // For a key without resident data this succeeds and changes nothing. For s0015 it cuts 15020
    // up to 15050 out of 15000 up to 15100.
    ASSERT_EQ(table.AppendUpdate(Key(name), KMU_REMOVE_RESIDENT_SPAN, &piece), CE_SUCCESS);
    std::vector<std::pair<uint64_t, uint64_t>> left;
    // Works out the same cut for the model: what lies before the piece and what lies after it are
    // kept, so s0015 is left with {15000, 15020} and {15050, 15100}.
    for (auto [a, b] : m.ranges) {
      if (a < piece.offset) left.push_back({a, std::min(b, piece.offset)});
      if (b > piece.offset + piece.size) left.push_back({std::max(a, piece.offset + piece.size), b});
    }
    m.ranges = left;
  }
  check(table, "updated");
  uint32_t version = 0;
  ASSERT_EQ(table.WriteNewVersion(&version), CE_SUCCESS);
  ASSERT_EQ(version, 2u);
  KeyMappingTable other(dir_.path().c_str(), 6);
  ASSERT_EQ(other.Bind(2), CE_SUCCESS);
  EXPECT_EQ(other.UsedUpdateSlots(), 0u);
  check(other, "merged");
  // The table that wrote the version binds it as well, since it may take another path through Bind
  // than a table that meets the file for the first time.
  ASSERT_EQ(table.Bind(2), CE_SUCCESS);
  check(table, "merged, bound by its writer");
}

// A merge finds each updated key by a search forward from the last one: keys
// at every distance from the one before (adjacent, one or several entries
// apart, across long stretches, new keys between old ones) come out once, in
// their new state, and the untouched ones as they were.
TEST_F(KeyMappingTableTest, UpdatedKeysAtEveryDistanceMergeEntryForEntry) {
  constexpr uint32_t kSorted = 1500;
  IndexFileImage image;
  image.bucket = 7;
  for (uint32_t i = 0; i < kSorted; ++i) {
    char name[10];
    std::snprintf(name, sizeof name, "g%05u", i * 2);
    image.sorted.push_back({name, uint64_t{i} * 1000, 100});
  }
  WriteVersionOne(image);
  KeyMappingTable table(dir_.path().c_str(), 7);
  ASSERT_EQ(table.Bind(1), CE_SUCCESS);

  // Distances between successive updated keys, in sorted entries.
  const uint32_t gaps[] = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 300, 1};
  std::map<uint32_t, bool> marked;  // sorted index -> made non-resident (else removed)
  uint32_t at = 0;
  for (uint32_t g : gaps) {
    // The gap is the number of untouched entries skipped, and the step of one afterwards passes
    // the marked entry itself. The last index reached is 961, well inside the sorted entries.
    at += g;
    ASSERT_LT(at, kSorted);
    marked[at] = at % 3 != 0;
    at += 1;
  }
  // Odd numbers, because the sorted keys use the even ones up to 2998; 2999 and 3005 come after
  // all of them.
  const std::vector<uint32_t> added = {1, 401, 1203, 2999, 3005};  // between sorted keys, and past the last
  for (auto [index, nonResident] : marked) {
    char name[10];
    std::snprintf(name, sizeof name, "g%05u", index * 2);
    ASSERT_EQ(table.AppendUpdate(Key(name), nonResident ? KMU_MARK_NON_RESIDENT : KMU_REMOVE, nullptr), CE_SUCCESS)
        << name;
  }
  for (uint32_t number : added) {
    char name[10];
    std::snprintf(name, sizeof name, "g%05u", number);
    ContainerFileSpan span{uint64_t{number} * 7, 50};
    ASSERT_EQ(table.AppendUpdate(Key(name), KMU_ADD_RESIDENT, &span), CE_SUCCESS) << name;
  }
  uint32_t version = 0;
  ASSERT_EQ(table.WriteNewVersion(&version), CE_SUCCESS);
  KeyMappingTable merged(dir_.path().c_str(), 7);
  ASSERT_EQ(merged.Bind(version), CE_SUCCESS);
  EXPECT_EQ(merged.UsedUpdateSlots(), 0u);

  uint32_t removed = 0, nonResident = 0, newKeys = 0;
  // Runs to 3009, beyond the highest added key, and looks up every number in between, so a lost or
  // invented key shows up wherever it lies.
  for (uint32_t number = 0; number < kSorted * 2 + 10; ++number) {
    char name[10];
    std::snprintf(name, sizeof name, "g%05u", number);
    KeyMappingState state;
    merged.Lookup(Key(name), &state);
    if (number % 2 == 1) {
      const bool isNew = std::find(added.begin(), added.end(), number) != added.end();
      ASSERT_EQ(state.exists, isNew) << name;
      if (!isNew) continue;
      ++newKeys;
      EXPECT_EQ(state.location, uint64_t{number} * 7) << name;
      const std::vector<std::pair<uint64_t, uint64_t>> expected = {{number * 7, number * 7 + 50}};
      EXPECT_EQ(Ranges(state), expected) << name;
      continue;
    }
    const uint32_t index = number / 2;
    const auto found = marked.find(index);
    if (index >= kSorted || (found != marked.end() && !found->second)) {
      EXPECT_FALSE(state.exists) << name;
      // Adds one only for a key that was in the sorted section; even numbers from 3000 on were
      // never there and must not count as removed.
      removed += index < kSorted;
      continue;
    }
    ASSERT_TRUE(state.exists) << name;
    EXPECT_EQ(state.location, uint64_t{index} * 1000) << name;
    EXPECT_EQ(state.size, 100u) << name;
    const bool resident = found == marked.end();
    nonResident += !resident;
    using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
    const Spans expected = resident ? Spans{{index * 1000, index * 1000 + 100}} : Spans{};
    EXPECT_EQ(Ranges(state), expected) << name;
  }
  // Shows that each marked key was met once with its new state, which the checks by key alone
  // would not prove if the marks had been misread.
  EXPECT_EQ(removed + nonResident, marked.size());
  EXPECT_EQ(newKeys, added.size());
  EXPECT_EQ(merged.CountEntries(false), kSorted - removed + newKeys);
}

// A merged section of some megabytes, long enough that writing it ends before
// its hash is worked out beside it: the hash in the file covers every entry.
TEST_F(KeyMappingTableTest, ALargeMergedSectionCarriesTheHashOfAllItsEntries) {
  constexpr uint32_t kSorted = 300000;
  IndexFileImage image;
  image.bucket = 9;
  for (uint32_t i = 0; i < kSorted; ++i) {
    char name[10];
    std::snprintf(name, sizeof name, "L%07u", i * 2);
    image.sorted.push_back({name, uint64_t{i} * 100, 100});
  }
  WriteVersionOne(image);
  KeyMappingTable table(dir_.path().c_str(), 9);
  ASSERT_EQ(table.Bind(1), CE_SUCCESS);
  // A few merges in a row: the two threads' pace varies from one to the next.
  for (const char* added : {"L0000001", "L0300001", "L0599999"}) {
    // Starts at 30000000, where the span of the last sorted key ends, so it overlaps none of them.
    ContainerFileSpan span{uint64_t{kSorted} * 100, 10};
    ASSERT_EQ(table.AppendUpdate(Key(added), KMU_ADD_RESIDENT, &span), CE_SUCCESS);
    uint32_t version = 0;
    ASSERT_EQ(table.WriteNewVersion(&version), CE_SUCCESS);
    KeyMappingTable other(dir_.path().c_str(), 9);
    // A separate table is used because the writer does not hash a file it has just written. This
    // Bind does, and so fails if the stored hash misses any entry.
    ASSERT_EQ(other.Bind(version), CE_SUCCESS) << added;
    for (const char* name : {"L0000000", "L0299998", "L0599998", added}) {
      KeyMappingState state;
      other.Lookup(Key(name), &state);
      EXPECT_TRUE(state.exists) << name;
    }
    // Moves the writer on to the merged version, so that the next round builds on the key added in
    // this one and the version numbers run 2, 3, 4.
    ASSERT_EQ(table.Bind(version), CE_SUCCESS);
  }
  KeyMappingTable last(dir_.path().c_str(), 9);
  ASSERT_EQ(last.Bind(4), CE_SUCCESS);
  EXPECT_EQ(last.CountEntries(false), kSorted + 3);
}

// The writer binds the file it has just written without hashing it again;
// a file that took its name since is hashed and refused.
TEST_F(KeyMappingTableTest, AFileThatReplacedAJustWrittenVersionIsVerifiedWhenBound) {
  KeyMappingTable table(dir_.path().c_str(), 4);
  Create(table);
  ContainerFileSpan span{0, 10};
  ASSERT_EQ(table.AppendUpdate(Key("x"), KMU_ADD_RESIDENT, &span), CE_SUCCESS);
  uint32_t version = 0;
  ASSERT_EQ(table.WriteNewVersion(&version), CE_SUCCESS);
  const std::string path = dir_ / "0400000002.idx";
  std::vector<char> bytes(static_cast<size_t>(FileSize(path)));
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes[40 + 12] ^= 1;  // the location of the one sorted entry
  const std::string damaged = dir_ / "damaged";
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The damaged copy is written under another name and then renamed over the index. The name now
  // leads to a different file, which is the case under test; changing the bytes in place would
  // keep the same file.
  ASSERT_EQ(std::rename(damaged.c_str(), path.c_str()), 0);
  test::LogCapture log;
  // Version 2 is the number this table has just written, so trusting the name or number alone
  // would accept the damage.
  EXPECT_EQ(table.Bind(2), CE_FAILURE);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "KeyMappingTable", "_Bind data error 4")) << log.All();
}

TEST(ContainerKeyOrder, EightBytesAtOnceOrderAsTheBytes) {
  // Each row fails a likely shortcut. In the second, the first byte decides although all later
  // ones are larger, which a little-endian integer comparison without a byte swap gets backwards.
  // The fourth differs only in the ninth byte, 0x80 against 0x7f, and comes out wrong if bytes are
  // compared as signed.
  struct {
    std::vector<uint8_t> a, b;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {{0, 0, 0, 0, 0, 0, 0, 0x80, 0}, {0, 0, 0, 0, 0, 0, 0, 0x7f, 0xff}},
      {{9, 9, 9, 9, 9, 9, 9, 9, 0x80}, {9, 9, 9, 9, 9, 9, 9, 9, 0x7f}},
      {{9, 9, 9, 9, 9, 9, 9, 9, 0}, {9, 9, 9, 9, 9, 9, 9, 9, 0xff}},
      {{0xff, 0, 0, 0, 0, 0, 0, 0, 0}, {0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0}},
      {{2, 3, 4, 5, 6, 7, 8, 9, 1}, {2, 3, 4, 5, 6, 7, 9, 0, 0}},
  };
  // Only the sign of memcmp's result is defined, so both results are reduced to -1, 0 or 1 before
  // they are compared.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(CompareContainerKeys(c.a.data(), c.b.data())), sign(std::memcmp(c.a.data(), c.b.data(), 9)));
    // The swapped order is checked as well, so a comparison that is right in one direction only
    // does not pass.
    EXPECT_EQ(sign(CompareContainerKeys(c.b.data(), c.a.data())), sign(std::memcmp(c.b.data(), c.a.data(), 9)));
  }
}

// A writer process appends while this process reads through its own
// mapping without a lock: every entry seen is whole.
TEST_F(KeyMappingTableTest, AReaderInAnotherProcessNeverSeesATornEntry) {
  {
    KeyMappingTable table(dir_.path().c_str(), 0);
    ASSERT_EQ(table.CreateEmpty(uint64_t{1} << 38, 30, 1), CE_SUCCESS);
  }
  KeyMappingTable reader(dir_.path().c_str(), 0);
  ASSERT_EQ(reader.Bind(1), CE_SUCCESS);
  // Must stay below the 2520 slots of an empty table, because the writer does not merge.
  const uint32_t kKeys = 2000;
  pid_t pid = ::fork();
  if (pid == 0) {
    KeyMappingTable writer(dir_.path().c_str(), 0);
    // The child leaves through _exit on each path, so it runs neither the fixture's destructors
    // nor the rest of the test program. The codes 2 and 3 tell a failed bind from a failed append.
    if (writer.Bind(1) != CE_SUCCESS) ::_exit(2);
    for (uint32_t i = 0; i < kKeys; ++i) {
      ContainerKey key;
      std::memcpy(key.bytes, &i, 4);
      // Location and size both follow from the key's number, so the reader can tell whether an
      // entry is whole without any word from the writer.
      ContainerFileSpan span{uint64_t{i} * 7919, i + 1};
      if (writer.AppendUpdate(key, KMU_ADD_RESIDENT, &span) != CE_SUCCESS) ::_exit(3);
    }
    ::_exit(0);
  }
  uint32_t torn = 0, seen = 0;
  for (int round = 0; round < 400 && seen < kKeys; ++round) {
    // The count is read before the look-ups. Keys are appended in number order, so each number
    // below it must already be found, and found complete.
    seen = reader.UsedUpdateSlots();
    // Samples every 97th key, at most 21 per round, to keep rounds short while the writer is still
    // appending.
    for (uint32_t i = 0; i < seen; i += 97) {
      ContainerKey key;
      std::memcpy(key.bytes, &i, 4);
      KeyMappingState state;
      reader.Lookup(key, &state);
      if (!state.exists || state.location != uint64_t{i} * 7919 || state.size != i + 1) ++torn;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(torn, 0u);
  // The rounds may run out before the writer is done, so the full count is checked only after the
  // child has been waited for.
  EXPECT_EQ(reader.UsedUpdateSlots(), kKeys);
}

TEST(ContainerErrorNames, Ranges) {
  // Code 11 is the last with a name and 12 is the first without; a number past the end gives a
  // null pointer, which callers must check before printing.
  EXPECT_STREQ(GetContainerErrorName(11), "CE_internal_UPDATE_SECTION_FULL");
  EXPECT_EQ(GetContainerErrorName(12), nullptr);
  EXPECT_STREQ(GetContainerCreateErrorName(15), "CCE_REATTACH_FAILED");
  EXPECT_EQ(GetContainerCreateErrorName(16), nullptr);
}

}  // namespace
}  // namespace kavo
