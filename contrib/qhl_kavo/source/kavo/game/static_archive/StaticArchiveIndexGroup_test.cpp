/*
 * Checks how several archive indices become one group index, in which an entry's offset field
 * carries the archive number above the archive's own offset. The fixture builds the archive
 * indices, their keys and the group index expected from them, so the merged result can be compared
 * with bytes made by other means. Indices reach Create either as files named by hex key in a
 * temporary directory or as already loaded objects. From there the tests go on to lookups,
 * refusals and the errors for missing or damaged input, and log capture tells apart failures that
 * share an error code.
 */
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/static_archive/testsupport/IndexBuilder.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

using test::IndexBuilder;
using test::TestKey;

// The length is passed explicitly, so a zero byte inside the string does not cut the key short.
Key K(const std::string& bytes) { return Key(bytes.data(), bytes.size()); }

// Archives of a group: archive a holds keys a, a + stride, ... and, in
// archives 1 and 3, one shared key.
struct Archives {
  // The three vectors run in parallel, and the position in them is the archive number.
  // ExpectedGroup() reads the builders alone, so after a test replaces bytes and keys it no longer
  // describes the same group.
  std::vector<IndexBuilder> builders;
  std::vector<std::string> bytes;
  std::vector<Key> keys;

  Archives(uint32_t count, uint32_t perArchive, uint32_t keySize = 16) {
    for (uint32_t a = 0; a < count; ++a) {
      IndexBuilder b;
      b.keySize = keySize;
      b.offsetBytes = a == 0 ? 5 : 4;  // the widest decides the group's offset width
      // Size widths differ too, so with three or more archives the merge has to widen the 3-byte
      // sizes to the group's 4.
      b.sizeBytes = a == 2 ? 3 : 4;
      // Key numbers never collide between archives because a stays below count. With four
      // archives, entry i = 2 of archive 1 has key number 9, size 12 and offset 8193.
      for (uint32_t i = 0; i < perArchive; ++i) b.entries.push_back({TestKey(a + i * count), 10 + i, 4096ull * i + a});
      // Archive 1 stores the shared key with offset 5001 and size 78, archive 3 with 5003 and 80,
      // so a lookup shows which one it took. With two or three archives the key occurs once and
      // there is no duplicate.
      if (a == 1 || a == 3) b.entries.push_back({Shared(), 77 + a, 5000 + a});
      builders.push_back(b);
      bytes.push_back(b.Build());
      // The key is computed from the finished bytes, so it must be taken after Build().
      keys.push_back(IndexBuilder::IndexKey(bytes.back()));
    }
  }
  static std::string Shared() { return std::string(16, '\x42'); }

  // Writing again restores files that a test or a failed merge has removed.
  void WriteTo(const test::TempDir& dir) const {
    for (size_t a = 0; a < bytes.size(); ++a) dir.WriteFile(keys[a].ToHexString() + ".index", bytes[a]);
  }
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> Loaded() const {
    std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> out;
    for (size_t a = 0; a < bytes.size(); ++a) {
      out.emplace_back(new StaticArchiveIndex);
      // Must stay an EXPECT: the ASSERT macros return without a value and do not compile in a
      // function that returns a vector.
      EXPECT_EQ(out.back()->LoadFromCopy(bytes[a].data(), bytes[a].size(), keys[a]), E_SUCCESS);
    }
    return out;
  }
  // The group index as the layout describes it, made without the merge.
  std::string ExpectedGroup() const {
    IndexBuilder g;
    uint32_t widest = 0, sizeBytes = 0;
    for (const auto& b : builders)
      widest = std::max(widest, b.offsetBytes), sizeBytes = std::max(sizeBytes, b.sizeBytes);
    g.keySize = builders[0].keySize;
    // One byte above the widest archive offset holds numbers 0 to 255, so 256 archives still need
    // one and the 257th brings a second. With the fixture's widest offset of 5 bytes the group
    // uses 6.
    g.offsetBytes = widest + 1 + (builders.size() > 256 ? 1 : 0);
    g.sizeBytes = sizeBytes;
    // The archive number is shifted past the widest offset, not past that archive's own width, so
    // one shift fits the whole group. At 5 bytes the shift is 40, and the shared entry of archive
    // 1 becomes (1 << 40) | 5001. The 64-bit cast keeps the number from being lost in the shift.
    for (size_t a = 0; a < builders.size(); ++a)
      for (const auto& e : builders[a].entries)
        g.entries.push_back({e.key, e.size, (uint64_t{a} << (8 * widest)) | e.offset});
    return g.Build();
  }
};

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(StaticArchiveIndexGroupTest, MergesFilesIntoTheIndexTheLayoutDescribes) {
  test::TempDir dir;
  Archives archives(4, 600);
  archives.WriteTo(dir);
  std::string expected = archives.ExpectedGroup();
  Key expectedKey = IndexBuilder::IndexKey(expected);

  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
  ASSERT_EQ(StaticArchiveIndexGroup::Create(group, dir.path().c_str(), Key(), archives.keys.data(), 4, nullptr),
            E_SUCCESS);
  EXPECT_EQ(group->GroupKey(), expectedKey) << "an empty group key takes the merged key";
  EXPECT_TRUE(dir.ReadFile(expectedKey.ToHexString() + ".index") == expected);
  // This is the archive offset part alone; the stored field is one byte wider for the archive
  // number.
  EXPECT_EQ(group->OffsetWidth(), 5u);
  // Four archive indices and the merged group make five files.
  EXPECT_EQ(Names(dir.path()).size(), 5u) << "no temporary file is left";

  for (uint32_t a = 0; a < 4; ++a) {
    // The step of 37 samples 17 entries per archive, from i = 0 to i = 592.
    for (uint32_t i = 0; i < 600; i += 37) {
      FileSpan span;
      Key archive;
      ASSERT_EQ(group->Find(span, &archive, K(TestKey(a + i * 4))), E_SUCCESS);
      EXPECT_EQ(archive, archives.keys[a]);
      EXPECT_EQ(span, (FileSpan{4096ull * i + a, 10 + i}));
    }
  }
  // Listed twice; the lower archive number comes first.
  FileSpan span;
  Key archive;
  ASSERT_EQ(group->Find(span, &archive, K(Archives::Shared())), E_SUCCESS);
  EXPECT_EQ(archive, archives.keys[1]);
  EXPECT_EQ(span, (FileSpan{5001, 78}));
  // Both copies of the shared key stay in the merged index, hence 2 beyond the 4 * 600 regular
  // entries.
  EXPECT_EQ(group->GroupIndex()->GetEntryCount(), 4u * 600 + 2);

  // A second group of the same key loads the merged file without merging.
  test::LogCapture log;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> again;
  ASSERT_EQ(StaticArchiveIndexGroup::Create(again, dir.path().c_str(), expectedKey, archives.keys.data(), 4, nullptr),
            E_SUCCESS);
  EXPECT_FALSE(log.Contains("re-merging"));
}

TEST(StaticArchiveIndexGroupTest, AnInMemoryGroupIsCheckedByItsKey) {
  Archives archives(4, 300);
  auto loaded = archives.Loaded();
  Key expectedKey = IndexBuilder::IndexKey(archives.ExpectedGroup());
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
  ASSERT_EQ(StaticArchiveIndexGroup::Create(group, ".", expectedKey, archives.keys.data(), 4, loaded.data()),
            E_SUCCESS);
  std::vector<Key> keys;
  // The archives cover key numbers 0 to 1199, so the numbers from 1204 up to 1295 are misses mixed
  // into the batch.
  for (uint32_t n = 0; n < 1300; n += 7) keys.push_back(K(TestKey(n)));
  // Shuffling makes the batch arrive out of key order, so results must be matched to the position
  // of the request. The fixed seed keeps a failure repeatable.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  std::vector<FileSpan> spans(keys.size());
  std::vector<Key> archiveKeys(keys.size());
  // Misses do not fail the batch: the call still returns E_SUCCESS, and a missing key is
  // recognised by its empty span and empty archive key.
  ASSERT_EQ(group->FindMany(keys.data(), spans.data(), archiveKeys.data(), static_cast<uint32_t>(keys.size())),
            E_SUCCESS);
  for (size_t i = 0; i < keys.size(); ++i) {
    FileSpan one;
    Key archive;
    Error e = group->Find(one, &archive, keys[i]);
    if (e == E_NOT_FOUND) {
      EXPECT_EQ(spans[i], FileSpan{});
      EXPECT_TRUE(archiveKeys[i].IsEmpty());
      continue;
    }
    ASSERT_EQ(e, E_SUCCESS);
    EXPECT_EQ(spans[i], one);
    EXPECT_EQ(archiveKeys[i], archive);
  }

  test::LogCapture log;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> wrong;
  // The same indices under a key that does not match their merged bytes must fail and leave the
  // pointer null.
  EXPECT_NE(StaticArchiveIndexGroup::Create(wrong, ".", K(TestKey(5)), archives.keys.data(), 4, loaded.data()),
            E_SUCCESS);
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_INFO, "StaticArchiveIndex", "failed to load group index '"));
}

TEST(StaticArchiveIndexGroupTest, OneMergeReportsEveryMissingAndBrokenIndex) {
  test::TempDir dir;
  Archives archives(4, 50);
  archives.WriteTo(dir);
  std::string broken = archives.keys[2].ToHexString() + ".index";
  std::string missing = archives.keys[1].ToHexString() + ".index";
  std::filesystem::remove(dir / missing);
  // Dropping the first 10 bytes keeps the file present under its name while its content no longer
  // matches the key.
  dir.WriteFile(broken, archives.bytes[2].substr(10));
  test::LogCapture log;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
  // With one index missing and another broken, the data error wins over E_NOT_FOUND. Both are
  // logged, so the merge does not stop at the first bad index.
  EXPECT_EQ(StaticArchiveIndexGroup::Create(group, dir.path().c_str(), Key(), archives.keys.data(), 4, nullptr),
            E_DATA_ERROR);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_DEBUG, "StaticArchiveIndexGroup",
                      "merge: index '" + archives.keys[1].ToHexString() + "' not found in '" + dir.path()));
  EXPECT_TRUE(
      log.Has(crv::log::LEVEL_ERROR, "StaticArchiveIndexGroup",
              "merge: base index '" + archives.keys[2].ToHexString() + "' in '" + dir.path() + "': E_NOT_AVAILABLE"));
  EXPECT_EQ(Names(dir.path()).count(broken), 0u) << "the broken index is deleted";
  // Archives 0 and 3 remain: intact indices survive a failed merge and no partial group file is
  // left.
  EXPECT_EQ(Names(dir.path()).size(), 2u);

  // Only a missing one: E_NOT_FOUND, so that the caller fetches it.
  archives.WriteTo(dir);
  std::filesystem::remove(dir / missing);
  EXPECT_EQ(StaticArchiveIndexGroup::Create(group, dir.path().c_str(), Key(), archives.keys.data(), 4, nullptr),
            E_NOT_FOUND);
}

TEST(StaticArchiveIndexGroupTest, RefusesWhatCannotFormOneGroup) {
  test::TempDir dir;
  Archives archives(3, 20);
  Archives nine(1, 20, 9);
  // Bytes and key are replaced together, so the index is valid in itself and the 9-byte key size
  // is the sole reason to refuse it.
  archives.bytes[1] = nine.bytes[0];
  archives.keys[1] = nine.keys[0];
  archives.WriteTo(dir);
  {
    test::LogCapture log;
    Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
    EXPECT_EQ(StaticArchiveIndexGroup::Create(group, dir.path().c_str(), Key(), archives.keys.data(), 3, nullptr),
              E_DATA_ERROR);
    EXPECT_TRUE(log.Contains("merge: key size mismatch for index '" + nine.keys[0].ToHexString() + "'"));
  }
  Archives good(2, 20);
  good.WriteTo(dir);
  auto before = Names(dir.path());
  {
    test::LogCapture log;
    Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
    EXPECT_EQ(StaticArchiveIndexGroup::Create(group, dir.path().c_str(), K(TestKey(8)), good.keys.data(), 2, nullptr),
              E_DATA_ERROR);
    EXPECT_TRUE(log.Contains("merge: group index key mismatch (actual = '" +
                             IndexBuilder::IndexKey(good.ExpectedGroup()).ToHexString() + "', expected = '" +
                             K(TestKey(8)).ToHexString() + "')"));
    // Comparing the full name sets also shows that the source indices were not deleted, unlike a
    // broken one.
    EXPECT_EQ(Names(dir.path()), before) << "the merged file is not kept";
  }
  struct Case {
    const char* name;
    std::vector<Key> keys;
    Key groupKey;
    const char* message;
  };
  // Each case must be refused as an invalid argument, and the message names the position of the
  // bad key: the second case has a good key first, so it reports indexKeys[1].
  const Case cases[] = {
      {"no archives", {}, Key(), "invalid argument in 'Create()'"},
      {"empty archive key", {good.keys[0], Key()}, Key(), "invalid index key; indexKeys[1] = "},
      {"long archive key", {K(TestKey(1, 17))}, Key(), "invalid index key; indexKeys[0] = "},
      {"long group key", {good.keys[0]}, K(TestKey(1, 17)), "invalid group key '"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
    EXPECT_EQ(StaticArchiveIndexGroup::Create(group, dir.path().c_str(), c.groupKey, c.keys.data(),
                                              static_cast<uint32_t>(c.keys.size()), nullptr),
              E_INVALID_ARGUMENT)
        << c.name;
    EXPECT_TRUE(log.Contains(c.message)) << c.name;
  }
}

TEST(StaticArchiveIndexGroupTest, MoreThan256ArchivesTakeASecondArchiveByte) {
  // The two counts sit on either side of the limit: archive number 255 fits one byte, 256 does
  // not. The group's offset field is therefore 5 bytes for the first and 6 for the second.
  for (uint32_t count : {256u, 257u}) {
    std::vector<std::string> bytes;
    std::vector<Key> keys;
    std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> loaded;
    IndexBuilder expected;
    expected.offsetBytes = 4 + (count > 256 ? 2 : 1);
    for (uint32_t a = 0; a < count; ++a) {
      IndexBuilder b;
      b.entries.push_back({TestKey(a), 5, a});
      bytes.push_back(b.Build());
      keys.push_back(IndexBuilder::IndexKey(bytes.back()));
      loaded.emplace_back(new StaticArchiveIndex);
      ASSERT_EQ(loaded.back()->LoadFromCopy(bytes.back().data(), bytes.back().size(), keys.back()), E_SUCCESS);
      expected.entries.push_back({TestKey(a), 5, (uint64_t{a} << 32) | a});
    }
    Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
    ASSERT_EQ(StaticArchiveIndexGroup::Create(group, ".", IndexBuilder::IndexKey(expected.Build()), keys.data(), count,
                                              loaded.data()),
              E_SUCCESS)
        << count;
    EXPECT_EQ(group->GroupIndex()->GetOffsetBytes(), expected.offsetBytes);
    FileSpan span;
    Key archive;
    // The last archive has the highest number, so for 257 this lookup needs the second archive
    // byte to be read back. Its offset equals its number, which gives the span {256, 5}.
    ASSERT_EQ(group->Find(span, &archive, K(TestKey(count - 1))), E_SUCCESS);
    EXPECT_EQ(archive, keys[count - 1]);
    EXPECT_EQ(span, (FileSpan{count - 1, 5}));
  }
  // A stored group index too narrow for its archive count is refused.
  test::TempDir dir;
  IndexBuilder narrow;
  narrow.offsetBytes = 2;
  narrow.entries.push_back({TestKey(1), 1, 1});
  std::string bytes = narrow.Build();
  Key narrowKey = IndexBuilder::IndexKey(bytes);
  dir.WriteFile(narrowKey.ToHexString() + ".index", bytes);
  // One key repeated is enough to set the archive count. No index file exists under it, so a merge
  // could not supply the group either.
  std::vector<Key> keys(257, K(TestKey(3)));
  test::LogCapture log;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
  EXPECT_NE(StaticArchiveIndexGroup::Create(group, dir.path().c_str(), narrowKey, keys.data(), 257, nullptr),
            E_SUCCESS);
  // For 257 archives the number takes two bytes and the minimum is 3, which leaves at least one
  // byte for the offset.
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "StaticArchiveIndex", "offset bytes size is invalid 2 < 3"));
}

TEST(StaticArchiveIndexGroupTest, DamageFoundInALookupLeavesTheRepairMarker) {
  test::TempDir base;
  base.MakeDir("data");
  base.MakeDir("indices");
  std::string dir = base / "indices";
  Archives archives(2, 400);
  for (size_t a = 0; a < 2; ++a)
    std::ofstream(dir + "/" + archives.keys[a].ToHexString() + ".index", std::ios::binary) << archives.bytes[a];
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
  ASSERT_EQ(StaticArchiveIndexGroup::Create(group, dir.c_str(), Key(), archives.keys.data(), 2, nullptr), E_SUCCESS);
  int value = -1;
  // Creating the group must leave no marker, so the one found later comes from the lookup. It is
  // looked for in the base directory, the parent of the one given to Create.
  EXPECT_FALSE(HasRepairMarker(base.path().c_str(), &value));
  {
    // Damage block 0 of the group index under the open file.
    std::fstream f(dir + "/" + group->GroupKey().ToHexString() + ".index",
                   std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing keeps the rest of the file, where writing alone would
    // truncate it. The stream closes with this scope, so the changed byte is flushed before the
    // lookup.
    f.seekp(100);
    f.put('\x7f');
  }
  FileSpan span;
  Key first;
  first.Assign(std::string(16, '\0').data(), 16);
  // The damage came after Create, so the lookup is the first to meet it and must report a data
  // error, not a plain miss. The null archive pointer shows that a caller may leave out that
  // result.
  EXPECT_EQ(group->Find(span, nullptr, first), E_DATA_ERROR);
  ASSERT_TRUE(HasRepairMarker(base.path().c_str(), &value));
  EXPECT_EQ(value, REPAIR_ARCHIVE_INDEX_DAMAGED);
}

}  // namespace
}  // namespace kavo
