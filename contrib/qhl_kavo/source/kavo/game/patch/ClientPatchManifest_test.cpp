/*
 * Builds small patch manifests in memory, puts them in a store that records its queries, and
 * checks what loading, lookup and the record cursor do with them. A ManifestLayout describes the
 * blocks, BuildManifest turns it into bytes and a key, and LoadLayout stores and loads the result.
 * Tests for bad input alter either the layout or the finished bytes, then look at three things:
 * the returned value, the captured log, and the writes by which the reader drops stored data. Log
 * captures and ClearQueries come after the set-up where a test must see only the later step.
 */
#include "kavo/patch/ClientPatchManifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::BuildManifest;
using testing::BuiltManifest;
using testing::Bytes;
using testing::MakeKey;
using testing::ManifestBlock;
using testing::ManifestEntry;
using testing::ManifestLayout;
using testing::ManifestRecord;
using testing::MemoryHandler;

// The target is a one-byte seed for MakeKey, so records sort by that byte as long as the seeds
// rise.
ManifestRecord Rec(uint8_t target, uint64_t size, std::vector<ManifestEntry> entries) {
  return {MakeKey(target), size, std::move(entries)};
}
// The mark comes back from the reader as localBaseOnly; it is 0 unless a test sets it.
ManifestEntry Ent(uint8_t base, uint64_t baseSize, uint8_t patch, uint32_t patchSize, uint8_t mark = 0) {
  return {MakeKey(base), baseSize, MakeKey(patch), patchSize, mark};
}

// Sets only the records and leaves the other block fields at their defaults, so tests can change
// lastKey, raw or corruptHash afterwards.
ManifestBlock Block(std::vector<ManifestRecord> records) {
  ManifestBlock b;
  b.records = std::move(records);
  return b;
}

// Two blocks: targets 0x10, 0x20 (two patches), 0x30 | 0x50.
ManifestLayout TwoBlocks() {
  // Seeds leave gaps on purpose: 0x40 lies between the blocks and 0x05 before the first, so both
  // can serve as misses. The sizes 0x123456789a and 0xffffffffff need all 40 bits, so a reader
  // that cut them to 32 bits would fail the lookup test.
  ManifestLayout l;
  l.blocks.push_back(
      Block({Rec(0x10, 100, {Ent(0xa0, 90, 0xb0, 12)}),
             Rec(0x20, 0x123456789aULL, {Ent(0xa1, 0xffffffffffULL, 0xb1, 0xfffffffe, 1), Ent(0xa2, 0, 0xb2, 3)}),
             Rec(0x30, 300, {Ent(0xa3, 30, 0xb3, 4)})}));
  l.blocks.push_back(Block({Rec(0x50, 500, {Ent(0xa5, 50, 0xb5, 5)})}));
  return l;
}

// Keeps the store, the built bytes and the manifest together for one test. Members are destroyed
// in reverse order, so the manifest reference goes before the store it was loaded through.
struct Loaded {
  Corvanta::Lock::RefPtr<MemoryHandler> store = Corvanta::Lock::MakeRef<MemoryHandler>();
  BuiltManifest built;
  Corvanta::Lock::RefPtr<ClientPatchManifest> manifest;
};

// Does not check the load itself: manifest is null when Load refuses the layout, so callers assert
// on it before use.
Loaded LoadLayout(const ManifestLayout& layout) {
  Loaded l;
  l.built = BuildManifest(layout);
  l.store->Put(l.built.key, l.built.file);
  l.manifest = Corvanta::Lock::RefPtr<ClientPatchManifest>(ClientPatchManifest::Load(l.store.Get(), l.built.key));
  return l;
}

// Looks for a write without data over the whole stored length, with exactly these two flags. The
// size is part of the match, so a delete that covers only some of the file does not count.
bool SawDelete(const MemoryHandler& store, const Key& key, uint64_t size) {
  for (const QueryParams& q : store.QueriesFor(key))
    if (q.kind == QA_WRITE_DATA && q.flags == (QF_NOT_RESIDENT | QF_DELETE_KEY) && q.span == FileSpan{0, size} &&
        !q.data)
      return true;
  return false;
}

// The flags must equal QF_NOT_RESIDENT alone. A write that also carries QF_DELETE_KEY does not
// match, which keeps the drop of one block apart from the delete of the whole manifest.
bool SawBlockDrop(const MemoryHandler& store, const Key& key, uint32_t offset, uint32_t blockSize) {
  for (const QueryParams& q : store.QueriesFor(key))
    if (q.kind == QA_WRITE_DATA && q.flags == QF_NOT_RESIDENT && q.span == FileSpan{offset, blockSize}) return true;
  return false;
}

// Sets every extended header field to a value of its own, so that a field read from the wrong
// place shows up. The E-key has 9 bytes to match oKeySize, while the C-key keeps 16.
TEST(ClientPatchManifestTest, LoadsHeaderAndFindsEveryTarget) {
  ManifestLayout layout = TwoBlocks();
  layout.version = 2;
  layout.extended = true;
  layout.oKeySize = 9;
  layout.encodingCKey = MakeKey(0xc0);
  layout.encodingEKey = MakeKey(0xe0, 9, 7);
  layout.encodingCSize = 0x01020304;
  layout.encodingESize = 77;
  layout.encodingSpec = "b:{*=z}";
  Loaded l = LoadLayout(layout);
  ASSERT_TRUE(l.manifest);
  const ClientPatchManifest& m = *l.manifest;
  // The RefPtr in Loaded holds the only reference, so Load must not leave an extra one behind.
  EXPECT_EQ(m.RefCount(), 1);
  EXPECT_EQ(m.BlockCount(), 2u);
  EXPECT_EQ(m.BlockSize(), 4096u);
  EXPECT_EQ(m.EncodingCKey(), MakeKey(0xc0));
  EXPECT_EQ(m.EncodingEKey(), MakeKey(0xe0, 9, 7));
  // Four different bytes make a wrong byte order visible.
  EXPECT_EQ(m.EncodingCSize(), 0x01020304u);
  EXPECT_EQ(m.EncodingESize(), 77u);
  EXPECT_STREQ(m.EncodingSpec(), "b:{*=z}");
  EXPECT_FALSE(m.PlainDataMode());

  PatchRecord r[16];
  uint64_t size = 0;
  // Both patches of 0x20 come back in the order they were written, with the target size given once
  // for the record.
  ASSERT_EQ(m.Find(MakeKey(0x20), r, &size), 2u);
  EXPECT_EQ(size, 0x123456789aULL);
  EXPECT_EQ(r[0].baseKey, MakeKey(0xa1));
  EXPECT_EQ(r[0].baseSize, 0xffffffffffULL);
  EXPECT_EQ(r[0].patchKey, MakeKey(0xb1));
  EXPECT_EQ(r[0].patchSize, 0xfffffffeULL);
  EXPECT_EQ(r[0].localBaseOnly, 1u);
  EXPECT_EQ(r[1].baseKey, MakeKey(0xa2));
  EXPECT_EQ(r[1].localBaseOnly, 0u);

  // The last two cases are misses. 0x40 sorts after 0x30 and up to 0x50, so it belongs to the
  // second block but has no record there; 0x05 sorts before the first target. In both the size
  // must stay 0.
  struct Case {
    uint8_t target;
    uint32_t count;
    uint64_t size;
  } cases[] = {{0x10, 1, 100}, {0x30, 1, 300}, {0x50, 1, 500}, {0x40, 0, 0}, {0x05, 0, 0}};
  for (const Case& c : cases) {
    uint64_t s = 0;
    EXPECT_EQ(m.Find(MakeKey(c.target), r, &s), c.count) << int(c.target);
    EXPECT_EQ(s, c.size) << int(c.target);
  }
  // A key shorter than C never matches a record.
  EXPECT_EQ(m.Find(MakeKey(0x10, 8), r, nullptr), 0u);
}

// The table's last key is 0x50, so 0x60 can be refused from the table alone, without a block read.
TEST(ClientPatchManifestTest, KeyPastTheLastBlockReadsNothing) {
  Loaded l = LoadLayout(TwoBlocks());
  ASSERT_TRUE(l.manifest);
  // Loading has already queried the store, so the list is emptied for the check on Find.
  l.store->ClearQueries();
  PatchRecord r[16];
  EXPECT_EQ(l.manifest->Find(MakeKey(0x60), r, nullptr), 0u);
  EXPECT_TRUE(l.store->Queries().empty());

  test::LogCapture log;
  ManifestLayout small = TwoBlocks();
  // With 4-byte C-keys a 5-byte key is too long and gets logged, while the 4-byte key finds its
  // one patch.
  small.cKeySize = 4;
  Loaded s = LoadLayout(small);
  ASSERT_TRUE(s.manifest);
  EXPECT_EQ(s.manifest->Find(MakeKey(0x10, 5), r, nullptr), 0u);
  EXPECT_TRUE(log.Contains("invalid key '1000000000' in find query"));
  EXPECT_EQ(s.manifest->Find(MakeKey(0x10, 4), r, nullptr), 1u);
}

// Each case breaks one header rule and expects a null result, its message, a delete over the full
// stored length, and a key that is gone from the store.
TEST(ClientPatchManifestTest, HeaderChecksRejectAndDeleteTheStoredCopy) {
  struct Case {
    const char* message;
    std::function<void(ManifestLayout&)> layout;
    std::function<void(Bytes&)> bytes;
  } cases[] = {
      {"short read on patch manifest", nullptr, [](Bytes& b) { b.resize(9); }},
      {"not a patch manifest", nullptr, [](Bytes& b) { b[1] = 'B'; }},
      {"unsupported patch manifest version 3", [](ManifestLayout& l) { l.version = 3; }, nullptr},
      {"invalid C-key size 0", [](ManifestLayout& l) { l.cKeySize = 0; }, nullptr},
      {"invalid C-key size 17", [](ManifestLayout& l) { l.cKeySize = 17; }, nullptr},
      {"invalid O-key size 17", [](ManifestLayout& l) { l.oKeySize = 17; }, nullptr},
      {"invalid patch key size 0", [](ManifestLayout& l) { l.patchKeySize = 0; }, nullptr},
      {"invalid block size", [](ManifestLayout& l) { l.blockBits = 11; }, nullptr},
      {"invalid block size", [](ManifestLayout& l) { l.blockBits = 25; }, nullptr},
      {"invalid empty patch manifest", [](ManifestLayout& l) { l.blocks.clear(); }, nullptr},
      {"invalid extended header", [](ManifestLayout& l) { l.extended = true; },
       [](Bytes& b) { b.resize(10 + 16 + 16 + 8); }},
      {"invalid extended header",
       [](ManifestLayout& l) {
         // The spec has 6 bytes and the file is cut after 5 of them, so the fixed part of the
         // extended header is whole but the text is not. The case before cuts one byte earlier
         // than the spec length, at 8 of the 9 bytes that follow the two keys.
         l.extended = true;
         l.encodingSpec = "abcdef";
       },
       [](Bytes& b) { b.resize(10 + 16 + 16 + 9 + 5); }},
      {"truncated patch manifest", nullptr, [](Bytes& b) { b.resize(10 + 36 + 20); }},
      {"key mismatch for patch manifest", nullptr, [](Bytes& b) { b[10] = 1; }},
      {"block table not sorted", [](ManifestLayout& l) { std::swap(l.blocks[0], l.blocks[1]); }, nullptr},
  };
  // Layout changes run before BuildManifest, so the key still fits the altered header and the
  // check under test is reached. Byte changes run after it, so the file no longer fits its key.
  // That is how changing byte 10, the first table byte, gives the key mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ManifestLayout layout = TwoBlocks();
    if (c.layout) c.layout(layout);
    BuiltManifest built = BuildManifest(layout);
    if (c.bytes) c.bytes(built.file);
    auto store = Corvanta::Lock::MakeRef<MemoryHandler>();
    store->Put(built.key, built.file);
    test::LogCapture log;
    EXPECT_EQ(ClientPatchManifest::Load(store.Get(), built.key), nullptr);
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_TRUE(SawDelete(*store, built.key, built.file.size()));
    EXPECT_FALSE(store->Has(built.key));
  }
}

// Counterpart of the rejected cases: 12 and 24 block bits pass where 11 and 25 fail, and one-byte
// keys pass where size 0 fails. Two table entries may share the key 0x30, so the sort check
// refuses only a falling key.
TEST(ClientPatchManifestTest, AcceptsTheLimitsOfTheHeader) {
  struct Case {
    const char* name;
    std::function<void(ManifestLayout&)> layout;
  } cases[] = {
      {"bits 12", [](ManifestLayout& l) { l.blockBits = 12; }},
      {"bits 24", [](ManifestLayout& l) { l.blockBits = 24; }},
      {"equal table keys", [](ManifestLayout& l) { l.blocks[1].lastKey = MakeKey(0x30); }},
      {"one-byte keys",
       [](ManifestLayout& l) {
         l.cKeySize = 1;
         l.oKeySize = 1;
         l.patchKeySize = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestLayout layout = TwoBlocks();
    c.layout(layout);
    Loaded l = LoadLayout(layout);
    EXPECT_TRUE(l.manifest);
  }
}

// With a one-byte spec the header is 65536 bytes and loads; with two bytes it is 65537 and is
// refused.
TEST(ClientPatchManifestTest, HeaderOfExactly64KiBLoadsOneByteMoreIsTooLarge) {
  // 10 + extended (41 + spec) + 1819 table entries of 36 bytes = 65535 + spec.
  for (size_t spec : {1u, 2u}) {
    ManifestLayout layout;
    layout.extended = true;
    layout.encodingSpec = std::string(spec, 'z');
    layout.blocks.assign(1819, ManifestBlock{});
    BuiltManifest built = BuildManifest(layout);
    // Cuts all block data away. The load must still succeed for the first size, which shows that
    // blocks are not read until they are needed.
    built.file.resize(built.headerLength);
    auto store = Corvanta::Lock::MakeRef<MemoryHandler>();
    store->Put(built.key, built.file);
    test::LogCapture log;
    Corvanta::Lock::RefPtr<ClientPatchManifest> m(ClientPatchManifest::Load(store.Get(), built.key));
    EXPECT_EQ(static_cast<bool>(m), spec == 1) << built.headerLength;
    EXPECT_EQ(log.Contains("header too large in patch manifest"), spec == 2);
  }
}

TEST(ClientPatchManifestTest, PlainDataModeIsNotedAndKept) {
  ManifestLayout layout = TwoBlocks();
  // The extra bits 0xf0 must not stop the load.
  layout.flags = 1 | 0xf0;
  test::LogCapture log;
  Loaded l = LoadLayout(layout);
  ASSERT_TRUE(l.manifest);
  EXPECT_TRUE(l.manifest->PlainDataMode());
  EXPECT_TRUE(log.Has(crv::log::LEVEL_INFO, "ClientPatchManifest", "plain-data mode patch manifest"));
}

// One query in total means that the failed read was not followed by a delete: an I/O error says
// nothing about the stored bytes. The read asks for 65536 bytes at once, the largest header
// accepted.
TEST(ClientPatchManifestTest, FetchErrorInvalidatesNothing) {
  auto store = Corvanta::Lock::MakeRef<MemoryHandler>();
  Key key = MakeKey(0x77);
  store->FailKey(key, E_IO_ERROR);
  test::LogCapture log;
  EXPECT_EQ(ClientPatchManifest::Load(store.Get(), key), nullptr);
  EXPECT_TRUE(log.Contains("error fetching patch manifest '77000000000000000000000000000000': E_IO_ERROR"));
  ASSERT_EQ(store->Queries().size(), 1u);
  EXPECT_EQ(store->Queries()[0].span, (FileSpan{0, 65536}));
}

// The header is intact in each case, so loading works and the fault shows only when Find reads the
// block. Find must then answer 0, log the reason and drop that block's 4096 bytes, even where a
// matching record was present.
TEST(ClientPatchManifestTest, BadBlocksAnswerNothingAndAreDropped) {
  const Bytes dup = testing::EncodeRecord(TwoBlocks(), Rec(0x10, 1, {Ent(1, 1, 1, 1)}));
  struct Case {
    const char* message;
    std::function<void(ManifestBlock&)> block;
    bool onlyBlock = false;
  } cases[] = {
      {"too many records",
       [](ManifestBlock& b) {
         // 17 entries are one more than the 16 slots of the result array.
         ManifestRecord r = Rec(0x10, 1, {});
         r.entries.assign(17, Ent(1, 1, 1, 1));
         b.records = {r};
       }},
      {"multiple matches",
       [](ManifestBlock& b) {
         b.records = {Rec(0x10, 1, {Ent(1, 1, 1, 1)}), Rec(0x10, 2, {Ent(2, 2, 2, 2)})};
       }},
      // The last block of the file: its read ends where the file does.
      {"truncated entry", [&](ManifestBlock& b) { b.raw = dup.substr(0, dup.size() - 1); }, true},
      {"block hash mismatch", [](ManifestBlock& b) { b.corruptHash = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ManifestLayout layout = TwoBlocks();
    c.block(layout.blocks[0]);
    if (c.onlyBlock) layout.blocks.pop_back();
    // Set after the block was changed, so that the table still sends 0x10 to block 0 whatever its
    // records now are.
    layout.blocks[0].lastKey = MakeKey(0x30);
    Loaded l = LoadLayout(layout);
    ASSERT_TRUE(l.manifest);
    // Starts after the load, so the message can only come from Find.
    test::LogCapture log;
    PatchRecord r[16];
    EXPECT_EQ(l.manifest->Find(MakeKey(0x10), r, nullptr), 0u);
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_TRUE(SawBlockDrop(*l.store, l.built.key, l.built.blockOffsets[0], 4096));
  }
}

// The key is made to fail after loading, so the header is good and only the block read fails. A
// single query shows that no drop followed it.
TEST(ClientPatchManifestTest, BlockReadErrorIsLoggedWithoutInvalidation) {
  Loaded l = LoadLayout(TwoBlocks());
  ASSERT_TRUE(l.manifest);
  l.store->FailKey(l.built.key, E_NOT_AVAILABLE);
  l.store->ClearQueries();
  test::LogCapture log;
  PatchRecord r[16];
  EXPECT_EQ(l.manifest->Find(MakeKey(0x10), r, nullptr), 0u);
  EXPECT_TRUE(log.Contains("error reading patch manifest page at offset"));
  EXPECT_EQ(l.store->Queries().size(), 1u);
}

// The store is empty, so the delete itself fails with E_NOT_FOUND. The log is the only sign, and
// it prints the two-byte key in full as 'ab00'.
TEST(ClientPatchManifestTest, InvalidationFailuresAreLogged) {
  auto store = Corvanta::Lock::MakeRef<MemoryHandler>();
  test::LogCapture log;
  ClientPatchManifest::InvalidateManifest(store.Get(), MakeKey(0xab, 2), 10);
  EXPECT_TRUE(log.Contains("error invalidating patch manifest 'ab00': E_NOT_FOUND"));
}

// Holds the values of one record, so that results can be compared after the cursor has moved on.
struct Walked {
  Key target;
  uint64_t size;
  std::vector<Key> patches;
};

// Takes the cursor by value and runs it to its end, so the caller's cursor stays where it was.
// Patch entries are read before Advance, while the cursor still stands on their record.
std::vector<Walked> Walk(ClientPatchManifest::Iterator it) {
  std::vector<Walked> out;
  ClientPatchManifest::Iterator end(nullptr, 0);
  for (; !it.AtEnd(); it.Advance()) {
    Walked w{it.TargetKey(), it.TargetSize(), {}};
    auto entries = it.PatchEntries();
    PatchRecord r;
    while (entries.Next(r)) w.patches.push_back(r.patchKey);
    out.push_back(w);
  }
  return out;
}

// Covers the three ways to leave a block: by its terminator, by having no records, and by reaching
// the last byte without a terminator. The empty block has the key 0x40 so that the table stays
// sorted between 0x30 and 0x50.
TEST(ClientPatchManifestTest, CursorWalksEveryRecordOfEveryBlock) {
  ManifestLayout layout = TwoBlocks();
  // An empty block in the middle and a last block filled to its end.
  layout.blocks.insert(layout.blocks.begin() + 1, ManifestBlock{{}, true, MakeKey(0x40), {}, false});
  layout.blockBits = 12;
  ManifestRecord filler = Rec(0x60, 6, {});
  // Target key 16, count and size 6, one entry 42: 64 bytes in all, so 64 records fill 4096 bytes
  // exactly.
  const size_t recordSize = 16 + 6 + 42;
  filler.entries.assign(1, Ent(6, 6, 6, 6));
  ManifestBlock full;
  for (int i = 0; (i + 1) * recordSize <= 4096; ++i) {
    // The third argument makes each target different while all start with 0x60, after the 0x50
    // block.
    filler.target = MakeKey(0x60, 16, static_cast<uint8_t>(i));
    full.records.push_back(filler);
  }
  // No room is left for a terminator, so the cursor has to stop at the block's end by itself.
  full.terminate = false;
  const size_t fullCount = full.records.size();
  layout.blocks.push_back(full);
  Loaded l = LoadLayout(layout);
  ASSERT_TRUE(l.manifest);

  std::vector<Walked> all = Walk(ClientPatchManifest::Iterator(l.manifest.Get(), 0));
  // Three records, none from the empty block, one, then 64: 68 in all. Index 3 is therefore 0x50,
  // straight after the empty block.
  ASSERT_EQ(all.size(), 4 + fullCount);
  EXPECT_EQ(all[1].target, MakeKey(0x20));
  EXPECT_EQ(all[1].size, 0x123456789aULL);
  EXPECT_EQ(all[1].patches, (std::vector<Key>{MakeKey(0xb1), MakeKey(0xb2)}));
  EXPECT_EQ(all[3].target, MakeKey(0x50));
  EXPECT_EQ(all.back().target, MakeKey(0x60, 16, static_cast<uint8_t>(fullCount - 1)));

  // A copy walks on its own block copy.
  ClientPatchManifest::Iterator a(l.manifest.Get(), 0);
  // Cursor a moves to 0x20 and is copied there. Two more steps take it past 0x30 and over the
  // empty block to 0x50, while b must still read 0x20.
  a.Advance();
  ClientPatchManifest::Iterator b = a;
  a.Advance();
  a.Advance();
  EXPECT_EQ(b.TargetKey(), MakeKey(0x20));
  EXPECT_EQ(a.TargetKey(), MakeKey(0x50));
  EXPECT_FALSE(a == b);
  // The layout has four blocks, so 4 and 9 both start past the end, and two cursors at the end are
  // equal whatever index they were given.
  EXPECT_TRUE(ClientPatchManifest::Iterator(l.manifest.Get(), 4) == ClientPatchManifest::Iterator(l.manifest.Get(), 9));
}

// A walk does not go on to the next block after a bad one, so the single record of block 1 is
// missing from the first count. Started at block 1, the cursor never meets the bad block and finds
// it.
TEST(ClientPatchManifestTest, CursorStopsAtABadBlock) {
  ManifestLayout layout = TwoBlocks();
  layout.blocks[0].corruptHash = true;
  Loaded l = LoadLayout(layout);
  ASSERT_TRUE(l.manifest);
  // The records of the bad block are seen before its hash is checked at its end.
  EXPECT_EQ(Walk(ClientPatchManifest::Iterator(l.manifest.Get(), 0)).size(), 3u);
  EXPECT_EQ(Walk(ClientPatchManifest::Iterator(l.manifest.Get(), 1)).size(), 1u);

  layout = TwoBlocks();
  layout.blocks[0].records[1].entries.assign(17, Ent(1, 1, 1, 1));
  layout.blocks[0].lastKey = MakeKey(0x30);
  Loaded m = LoadLayout(layout);
  ASSERT_TRUE(m.manifest);
  // Only 0x10 is seen: the walk ends at the second record with its 17 entries, and 0x30 behind it
  // is not reached.
  EXPECT_EQ(Walk(ClientPatchManifest::Iterator(m.manifest.Get(), 0)).size(), 1u);
}

}  // namespace
}  // namespace kavo
