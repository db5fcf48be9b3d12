/*
 * Builds small archives as byte strings, damages some of them, opens them from a scratch folder
 * and checks which tables load and what lookups then return. The open flags set the moment of
 * loading: with 0x800 the tables load during the open, so bad ones make it fail, and with 0 they
 * load on first need. 0xC00 also asks for the bit-packed HET and BET. Damage goes into the built
 * bytes before OpenedArchive writes them to disk.
 */
#include <gtest/gtest.h>

#include <string>

#include <cstring>

#include "archive/cipher/NameHash.h"
#include "archive/cipher/ScrambleConstants.h"
#include "archive/cipher/TableCipher.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"
#include "archive/testsupport/ErrorText.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace {

using archive_testing::ArchiveLayout;
using archive_testing::BuildArchive;
using archive_testing::BuiltArchive;

// An open archive for one test; closed at the end.
class OpenedArchive {
 public:
  // Each object writes its own file, t0.uvk, t1.uvk and so on, so one test can hold two archives
  // open at once. If the open fails, archive_ stays null, and tests must check get() before using
  // ->.
  OpenedArchive(const Corvanta::File::testing::ScratchFolder& folder, const std::string& bytes, uint32_t flags) {
    static int counter = 0;
    const std::string path = folder.Write("t" + std::to_string(counter++) + ".uvk", bytes);
    if (archive_testing::OpenArchivePath(path, flags, &handle_)) archive_ = GetArchivePtr(handle_, true);
  }
  // The pointer from GetArchivePtr is given back before its handle is closed; after a failed open
  // there may be neither.
  ~OpenedArchive() {
    if (archive_ != nullptr) ReleaseArchive(archive_);
    if (handle_ != 0) SFileCloseArchive(handle_);
  }
  Archive* operator->() const { return archive_; }
  Archive* get() const { return archive_; }

 private:
  ArchiveHandle handle_ = 0;
  Archive* archive_ = nullptr;
};

// Block indexes follow the order of this list: readme.txt is block 0, data/a.bin block 1 and
// data/b.bin block 2, with sizes 5, 70 and 2. Tests that use fixed indexes rely on it.
ArchiveLayout ThreeFiles(uint16_t version) {
  ArchiveLayout layout;
  layout.version = version;
  layout.files = {{"readme.txt", "hello"}, {"data/a.bin", std::string(70, 'a')}, {"data/b.bin", "bb"}};
  return layout;
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a failed MD5 check from going on to a repair. The setting belongs to no single
    // archive, so TearDown has to put it back for later tests.
    SFileSetRepairDisabled(true);
    archive_testing::ClearErrorChain();
  }
  void TearDown() override { SFileSetRepairDisabled(false); }
  Corvanta::File::testing::ScratchFolder folder_;
};

// Without a hi-block table the block table of versions 0 and 1 ends where
// the archive does, so it may be stored compressed too.
TEST_F(TablesTest, PlainAndCompressedTablesLoadTheSameEntries) {
  struct Case {
    uint16_t version;
    bool hiBlock;
  } cases[] = {{1, true}, {1, false}, {0, false}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " hi-block " << c.hiBlock);
    ArchiveLayout plain = ThreeFiles(c.version);
    // Three files leave 61 of the 64 slots free, so the 1024-byte table has enough repetition to
    // shrink.
    plain.hashCount = 64;
    plain.hiBlock = c.hiBlock;
    ArchiveLayout packed = plain;
    packed.compressTables = true;
    const BuiltArchive packedBuilt = BuildArchive(packed);
    ASSERT_LT(packedBuilt.hashStored, 64u * 16);  // really stored compressed
    ASSERT_LT(packedBuilt.blockStored, 3u * 16);
    OpenedArchive a(folder_, BuildArchive(plain).bytes, 0x800);
    OpenedArchive b(folder_, packedBuilt.bytes, 0x800);
    ASSERT_TRUE(a.get() && b.get());
    EXPECT_EQ(a->creation.tablesCompressed, 0);
    EXPECT_EQ(b->creation.tablesCompressed, 1);
    ASSERT_EQ(a->hashes.size(), b->hashes.size());
    EXPECT_EQ(0, std::memcmp(a->hashes.data(), b->hashes.data(), a->hashes.size() * sizeof(HashEntry)));
    for (uint32_t i = 0; i < 3; ++i) {
      const BlockEntry x = GetBlockEntry(a.get(), i), y = GetBlockEntry(b.get(), i);
      EXPECT_EQ(x.position, y.position);
      EXPECT_EQ(y.fileSize, plain.files[i].data.size());
      EXPECT_EQ(x.fileSize, plain.files[i].data.size());
      EXPECT_EQ(x.flags, 0x80000000u);
      EXPECT_EQ(y.flags, 0x80000000u);
    }
    // The name is stored as data/a.bin; the lookup must ignore case and treat both slashes alike.
    EXPECT_EQ(GetFilePosition(a.get(), "DATA\\A.BIN"), GetBlockEntry(a.get(), 1).position);
    EXPECT_EQ(GetFilePosition(a.get(), "missing.txt"), kFilePositionNotFound);
  }
}

// Deleted entries (0xFFFFFFFE), as other writers leave them, load and are
// stepped over by lookups, opened with the tables or lazily.
TEST_F(TablesTest, DeletedHashEntriesAreSkippedByLookups) {
  ArchiveLayout layout = ThreeFiles(1);
  // Two of these names also have a live entry and gone.txt has none, so lookups must find a name
  // in spite of its deleted entry and still end when there is nothing to find.
  layout.deletedNames = {"readme.txt", "gone.txt", "data/a.bin"};
  const BuiltArchive built = BuildArchive(layout);
  for (uint32_t flags : {0x800u, 0u}) {
    OpenedArchive archive(folder_, built.bytes, flags);
    ASSERT_NE(archive.get(), nullptr) << flags;
    EXPECT_EQ(GetFilePosition(archive.get(), "readme.txt"), built.filePositions[0]) << flags;
    EXPECT_EQ(GetFilePosition(archive.get(), "data/a.bin"), built.filePositions[1]) << flags;
    EXPECT_EQ(GetFilePosition(archive.get(), "data/b.bin"), built.filePositions[2]) << flags;
    EXPECT_EQ(GetFilePosition(archive.get(), "gone.txt"), kFilePositionNotFound) << flags;
    EXPECT_FALSE(archive->hashes.empty()) << flags;  // not emptied by a failed load
  }
}

// A hash entry whose index is not below the block count fails the load;
// the empty and deleted marks do not.
TEST_F(TablesTest, HashEntriesPointingPastTheBlockTableFailTheLoad) {
  // With three blocks the highest valid index is 2, so 3 is the first bad one. 0xFFFFFFFD lies
  // just below the deleted mark 0xFFFFFFFE and catches a check that lets all high values pass.
  for (uint32_t index : {3u, 0xFFFFFFFDu, 0x7FFFFFFFu}) {
    ArchiveLayout layout = ThreeFiles(1);
    BuiltArchive built = BuildArchive(layout);
    // Rewrite one used entry's index through the cipher.
    std::string table = built.bytes.substr(built.hashPosition, built.hashStored);
    DecryptBlock(table.data(), static_cast<uint32_t>(table.size()), System_Ulvik::Scramble::kHashTableKey);
    // The table has 16 slots, hence the mask. With linear probing the start slot of a stored name
    // is in use, by that name or by one placed there earlier.
    const uint32_t slot = HashName("readme.txt", 0) & 15;
    // Entries are 16 bytes with the block index in the last four: for slot 5 the offset is 5 * 16
    // + 12 = 92.
    archive_testing::PutU32(&table, slot * 16 + 12, index);
    EncryptBlock(table.data(), static_cast<uint32_t>(table.size()), System_Ulvik::Scramble::kHashTableKey);
    built.bytes.replace(built.hashPosition, table.size(), table);
    // Cleared so that the code checked below can only come from this open.
    SFileSetLastError(0);
    OpenedArchive archive(folder_, built.bytes, 0x800);
    EXPECT_EQ(archive.get(), nullptr) << index;
    EXPECT_EQ(SFileGetLastError(), 2200u);
  }
}

TEST_F(TablesTest, ExactLocaleWinsAndFallbackFindsNeutral) {
  ArchiveLayout layout;
  // The values after the flags are locale and platform. Blocks 0 and 1 share a name and differ in
  // locale, music.ogg has only a neutral entry, and video.bik belongs to platform 5.
  layout.files = {{"speech.wav", "neutral", 0x80000000, 0},
                  {"speech.wav", "french", 0x80000000, 0x40C},
                  {"music.ogg", "neutral", 0x80000000, 0},
                  {"video.bik", "console", 0x80000000, 0, 5}};
  OpenedArchive archive(folder_, BuildArchive(layout).bytes, 0x800);
  ASSERT_NE(archive.get(), nullptr);
  archive->searchLocale = 0x40C;
  // The neutral entry would qualify as a fallback, yet the exact match has to win whichever of the
  // two is probed first.
  const int32_t french = FindHashEntry(archive.get(), "speech.wav", true);
  ASSERT_GE(french, 0);
  EXPECT_EQ(archive->hashes[french].blockIndex, 1u);
  EXPECT_EQ(FindHashEntry(archive.get(), "music.ogg", false), -1);
  const int32_t neutral = FindHashEntry(archive.get(), "music.ogg", true);
  ASSERT_GE(neutral, 0);
  EXPECT_EQ(archive->hashes[neutral].blockIndex, 2u);
  // Another platform is never a fallback.
  EXPECT_EQ(FindHashEntry(archive.get(), "video.bik", true), -1);
  // With platform and locale both equal to the entry's, it becomes an exact match and is found
  // with fallback off.
  archive->searchPlatform = 5;
  archive->searchLocale = 0;
  EXPECT_GE(FindHashEntry(archive.get(), "video.bik", false), 0);
}

TEST_F(TablesTest, HiBlockValueRaisesThePosition) {
  ArchiveLayout layout = ThreeFiles(1);
  layout.hiBlock = true;
  layout.files[2].positionHigh = 1;
  const BuiltArchive built = BuildArchive(layout);
  OpenedArchive archive(folder_, built.bytes, 0x800);
  ASSERT_NE(archive.get(), nullptr);
  // The hi-block value supplies the bits from 32 up, so 1 adds 4294967296 to the position. Block 1
  // shows that its neighbour is unaffected.
  EXPECT_EQ(GetBlockEntry(archive.get(), 2).position, built.filePositions[2] + (1ull << 32));
  EXPECT_EQ(GetBlockEntry(archive.get(), 1).position, built.filePositions[1]);
}

TEST_F(TablesTest, TableChecksumsAreCheckedOnlyWithChunkSize) {
  for (int32_t chunk : {0, 4096}) {
    ArchiveLayout layout = ThreeFiles(3);
    layout.rawChunkSize = chunk;
    BuiltArchive built = BuildArchive(layout);
    // Flips one bit in the stored first block entry. With chunk size 0 no MD5 is checked and the
    // table loads with a wrong position; with 4096 the check fails, and the open with it.
    built.bytes[built.blockPosition + 1] ^= 0x40;
    OpenedArchive archive(folder_, built.bytes, 0x800);
    if (chunk == 0) {
      ASSERT_NE(archive.get(), nullptr);
      EXPECT_NE(GetBlockEntry(archive.get(), 0).position, built.filePositions[0]);  // garbage, unchecked
    } else {
      EXPECT_EQ(archive.get(), nullptr);
    }
  }
  // An intact archive with checksums loads.
  ArchiveLayout layout = ThreeFiles(3);
  layout.rawChunkSize = 4096;
  layout.hiBlock = true;
  OpenedArchive archive(folder_, BuildArchive(layout).bytes, 0x800);
  EXPECT_NE(archive.get(), nullptr);
}

TEST_F(TablesTest, TablesLoadOnFirstNeedWithoutTheOpenFlag) {
  OpenedArchive archive(folder_, BuildArchive(ThreeFiles(1)).bytes, 0);
  ASSERT_NE(archive.get(), nullptr);
  // Has to be checked before GetFilePosition, which triggers the load.
  EXPECT_FALSE(archive->tablesLoaded);
  EXPECT_NE(GetFilePosition(archive.get(), "data/b.bin"), kFilePositionNotFound);
  EXPECT_TRUE(archive->tablesLoaded);
}

TEST_F(TablesTest, EmptyTablesFindNothingAfterAFailedLoad) {
  BuiltArchive built = BuildArchive(ThreeFiles(1));
  // The open still succeeds, because with flags 0 the tables are not read until InitializeTables
  // asks for them.
  archive_testing::PutU32(&built.bytes, 28, 4);  // one block entry more than stored
  OpenedArchive archive(folder_, built.bytes, 0);
  ASSERT_NE(archive.get(), nullptr);
  EXPECT_FALSE(InitializeTables(archive.get()));
  // Marked loaded in spite of the failure, so later lookups search the single empty slot left
  // instead of trying the load again.
  EXPECT_TRUE(archive->tablesLoaded);
  EXPECT_EQ(archive->hashes.size(), 1u);
  EXPECT_EQ(GetFilePosition(archive.get(), "readme.txt"), kFilePositionNotFound);
  EXPECT_EQ(GetBlockEntry(archive.get(), 0).position, 0u);
}

TEST_F(TablesTest, HetAndBetServeLookupsWhenAsked) {
  for (bool compressed : {false, true}) {
    ArchiveLayout layout = ThreeFiles(3);
    layout.hetBet = true;
    layout.compressTables = compressed;
    layout.files[1].flags = 0x81000000;  // a second flag value gives a flag index
    const BuiltArchive built = BuildArchive(layout);
    OpenedArchive archive(folder_, built.bytes, 0xC00);
    ASSERT_NE(archive.get(), nullptr);
    ASSERT_NE(archive->het, nullptr);
    ASSERT_NE(archive->bet, nullptr);
    // With no classic hashes to answer from, the positions found below must come through the HET
    // and BET.
    EXPECT_TRUE(archive->hashes.empty());
    EXPECT_EQ(archive->bet->bitCount[BetTable::FLAG_INDEX], 2u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(HetLookup(archive->het, layout.files[i].name.c_str(), archive->bet), i);
      EXPECT_EQ(GetFilePosition(archive.get(), layout.files[i].name.c_str()), built.filePositions[i]);
      const BlockEntry entry = GetBlockEntry(archive.get(), i);
      EXPECT_EQ(entry.fileSize, layout.files[i].data.size());
      EXPECT_EQ(entry.flags, layout.files[i].flags);
    }
    EXPECT_EQ(GetFilePosition(archive.get(), "nothing"), kFilePositionNotFound);
  }
}

TEST_F(TablesTest, DamagedHetOrBetFallsBackToTheClassicTables) {
  struct Damage {
    const char* what;
    bool het;
    uint32_t offset;  // into the section
    uint32_t value;
  } cases[] = {
      {"BET magic", false, 0, 0x12345678},
      {"HET magic", true, 0, 0x12345678},
      {"BET plain size larger than its data", false, 8, 0x10000},
      {"HET plain size of zero", true, 8, 0},
  };
  // Tables that did not load are built from the listfile as for an archive
  // that stores none, and only when it names every stored file.
  const struct {
    const char* what;
    const char* listfile;  // null: no listfile
    bool built;
  } listings[] = {
      {"no listfile", nullptr, false},
      {"every name", "readme.txt\r\ndata/a.bin\r\ndata/b.bin\r\n", true},
      {"one stored name missing", "readme.txt\r\ndata/b.bin\r\n", false},
  };
  for (const Damage& c : cases) {
    for (const auto& listing : listings) {
      SCOPED_TRACE(std::string(c.what) + ", " + listing.what);
      ArchiveLayout layout = ThreeFiles(3);
      layout.hetBet = true;
      // Added last, the listfile becomes block 3 and leaves indexes 0 to 2 unchanged. It does not
      // name itself, and the build is still expected to succeed.
      if (listing.listfile != nullptr) layout.files.push_back({"(listfile)", listing.listfile});
      BuiltArchive built = BuildArchive(layout);
      archive_testing::PutU32(&built.bytes, (c.het ? built.hetPosition : built.betPosition) + c.offset, c.value);
      OpenedArchive archive(folder_, built.bytes, 0xC00);
      ASSERT_NE(archive.get(), nullptr);
      // Only one section is damaged, yet both pointers follow the listing: HET and BET work as a
      // pair, so one bad section rules out the other too.
      EXPECT_EQ(archive->het != nullptr, listing.built);
      EXPECT_EQ(archive->bet != nullptr, listing.built);
      // The classic hashes stay even when a HET is built, unlike in an archive whose stored HET
      // and BET load.
      EXPECT_FALSE(archive->hashes.empty());
      for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(GetFilePosition(archive.get(), layout.files[i].name.c_str()), built.filePositions[i]);
        EXPECT_EQ(GetBlockEntry(archive.get(), i).fileSize, layout.files[i].data.size());
      }
      if (listing.built) {
        // GetFilePosition could also succeed through the classic table; asking the HET directly
        // shows that the built one works.
        EXPECT_EQ(HetLookup(archive->het, "data/a.bin", archive->bet), 1u);
      }
      EXPECT_EQ(GetFilePosition(archive.get(), "none.txt"), kFilePositionNotFound);
    }
  }
}

// Asked for bit-packed tables, an archive that stores none gets them from its
// own listfile, but only when that listfile names every stored file: a HET
// missing a name would hide that file.
TEST_F(TablesTest, MissingHetIsBuiltFromTheArchivesOwnListfile) {
  // An extra name prevents the build just as a missing one does. The accepted lists show that
  // order, line-end style and a missing final line break do not matter.
  const struct {
    const char* what;
    const char* listfile;  // null: no listfile
    bool built;
  } cases[] = {
      {"every name", "readme.txt\r\ndata/a.bin\r\ndata/b.bin\r\n", true},
      {"every name, another order, bare line ends", "data/b.bin\nreadme.txt\ndata/a.bin\n", true},
      {"every name, the last without a line break", "readme.txt\r\ndata/a.bin\r\ndata/b.bin", true},
      {"one stored name missing", "readme.txt\r\ndata/a.bin\r\n", false},
      {"a name that is not stored", "readme.txt\r\ndata/a.bin\r\ndata/b.bin\r\nnone.txt\r\n", false},
      {"no listfile", nullptr, false},
  };
  for (const auto& c : cases) {
    ArchiveLayout layout = ThreeFiles(3);
    if (c.listfile != nullptr) layout.files.push_back({"(listfile)", c.listfile});
    const BuiltArchive built = BuildArchive(layout);
    OpenedArchive archive(folder_, built.bytes, 0xC00);
    ASSERT_NE(archive.get(), nullptr) << c.what;
    EXPECT_EQ(archive->het != nullptr, c.built) << c.what;
    EXPECT_EQ(archive->bet != nullptr, c.built) << c.what;
    EXPECT_FALSE(archive->hashes.empty()) << c.what;
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(GetFilePosition(archive.get(), layout.files[i].name.c_str()), built.filePositions[i]) << c.what;
      EXPECT_EQ(GetBlockEntry(archive.get(), i).fileSize, layout.files[i].data.size()) << c.what;
    }
    if (c.built) {
      // data/b.bin gives 2 even in the case that lists it first: the index follows the block
      // table, not the order of the listfile.
      EXPECT_EQ(HetLookup(archive->het, "data/b.bin", archive->bet), 2u) << c.what;
    }
    EXPECT_EQ(GetFilePosition(archive.get(), "none.txt"), kFilePositionNotFound) << c.what;
  }
}

TEST_F(TablesTest, ContentIndexMapsDigestsToBlocks) {
  OpenedArchive archive(folder_, BuildArchive(ThreeFiles(1)).bytes, 0x800);
  ASSERT_NE(archive.get(), nullptr);
  const uint8_t md5[16] = {1, 2, 3};
  // Set before BuildContentIndex, so that the index is made with this digest for block 2.
  SetBlockMD5(archive.get(), 2, md5);
  BuildContentIndex(archive.get());
  EXPECT_TRUE(archive->contentIndexBuilt);
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), md5, 16);
  auto found = archive->contentIndex.find(key);
  ASSERT_NE(found, archive->contentIndex.end());
  EXPECT_EQ(found->second, 2u);
  EXPECT_EQ(archive->contentIndex.size(), 3u);
}

}  // namespace
