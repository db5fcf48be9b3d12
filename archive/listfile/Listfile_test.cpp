#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/api/FileOpen.h"
#include "archive/cipher/NameHash.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/listfile/ExpectedDigests.h"
#include "archive/listfile/Listfile.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ApiFixture.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::WithListfile;
using archive_testing::BuilderFile;

std::vector<std::string> Parsed(const std::string& text) {
  ListfileObject object;
  SetListfileText(&object, text.data(), text.size());
  return std::vector<std::string>(object.names.begin(), object.names.end());
}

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
  walk.Restart();
  ASSERT_TRUE(walk.Next(&name, &special));
  EXPECT_STREQ(name, "b");
}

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

TEST(ListfileTest, NameListSortsWithoutRegardToCase) {
  std::vector<NameListEntry> list = {{"B", 1}, {"a", 2}, {"C", 0}, {nullptr, 5}, {"a", 1}};
  SortNameList(&list);
  std::vector<std::pair<std::string, uint32_t>> order;
  for (const NameListEntry& e : list) order.emplace_back(e.name ? e.name : "<null>", e.blockIndex);
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"<null>", 5}, {"a", 1}, {"a", 2}, {"B", 1}, {"C", 0}};
  EXPECT_EQ(order, expected);
}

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
  for (int i = 0; i < 40; i += 2) ASSERT_TRUE(RemoveExpectedDigest(&map, ("name" + std::to_string(i)).c_str(), out));
  for (int i = 0; i < 40; ++i) {
    const bool found = GetExpectedDigest(&map, ("name" + std::to_string(i)).c_str(), out);
    EXPECT_EQ(found, i % 2 == 1) << i;
    if (found) {
      EXPECT_EQ(out[0], i == 3 ? 99 : i);
    }
  }
  EXPECT_FALSE(RemoveExpectedDigest(&map, "name0", out));
}

class NameListTest : public ApiTest {};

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
  ReleaseNameList(archive);
  EXPECT_FALSE(archive->nameList->empty());
  ReleaseNameList(archive);
  EXPECT_TRUE(archive->nameList->empty());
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
    if ((HashName(name.c_str(), kHashTableIndex) & (kSlots - 1)) == kSlots - 1) wrapping = name;
  }
  struct Case {
    std::string name;
    uint32_t listedBlock;  // blocks are numbered in layout order
  } cases[] = {{"a.txt", 0}, {wrapping, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuilderFile english{c.name, "english"};
    english.locale = 0x409;
    archive_testing::ArchiveLayout layout = WithListfile({english, {c.name, "neutral"}});
    layout.files.back().data = c.name + "\r\n";
    ASSERT_EQ(layout.hashCount, kSlots);
    const ArchiveHandle handle = Open(WriteArchive("locales.uvk", layout));
    Archive* archive = GetArchivePtr(handle, true);
    EXPECT_TRUE(AcquireNameList(archive));
    std::vector<uint32_t> blocks;
    for (const NameListEntry& e : *archive->nameList)
      if (e.name == c.name) blocks.push_back(e.blockIndex);
    EXPECT_EQ(blocks, std::vector<uint32_t>{c.listedBlock});
    ReleaseNameList(archive);
    ReleaseArchive(archive);
    SFileCloseArchive(handle);
    Forget(handle);
  }
}

// "(attributes)" for n entries (the attributes file's own entry last, all zero).
std::string Attributes(uint32_t flags, uint32_t n, size_t patchBytes, const std::vector<uint8_t>& patch = {}) {
  std::string bytes(8, '\0');
  archive_testing::PutU32(&bytes, 0, 100);
  archive_testing::PutU32(&bytes, 4, flags);
  if (flags & 1)
    for (uint32_t i = 0; i < n; ++i) {
      std::string crc(4, '\0');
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
    for (size_t i = 0; i < patch.size() && i < patchBytes; ++i) block[i] = static_cast<char>(patch[i]);
    bytes += block;
  }
  return bytes;
}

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
    SetExpectedDigestMark(archive, 0, true);
    testing::internal::CaptureStderr();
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
    EXPECT_EQ(GetBlockEntry(archive, 7).patchFlag, c.patchBytes == 1 ? 1 : 0);
    EXPECT_TRUE(SFileHasPatchBits(handle));
    ReleaseArchive(archive);
  }
}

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

}  // namespace
