/*
 * Runs an encoding handler against an in-memory store and checks reads, span translation, repair
 * and writes. A test builds framed objects and a table, puts both into the store, opens a handler
 * over them and sends it queries. The store's list of recorded queries then shows what was fetched
 * and what came from kept state, while captured log lines show which repair was chosen. Tests
 * clear that list just before the step they measure, since opening the handler and earlier reads
 * also query the store. The last test drops the recording and shares one handler among many
 * threads.
 */
#include "kavo/encoding/EncodingHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/encoding/QueryContext.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/encoding_table/internal/TableReader.h"
#include "kavo/game/encoding_table/testsupport/MemoryResidentStore.h"
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::Bytes;
using testing::EncodeTable;
using testing::MemoryResidentStore;
using testing::NumberedKey;

using test::LogCapture;

std::vector<uint8_t> AsVector(const Bytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// A framed object of `blocks` blocks of `blockSize` plain bytes each.
struct Object {
  Bytes plain;
  Bytes encoded;
  // Computed from the encoded bytes, so tests can store damaged bytes under the key of the intact
  // ones.
  Key eKey;
};
// Block i is filled from seed + i, so objects whose seed ranges overlap would share blocks. A
// three-block object with seed 1 uses seeds 1, 2 and 3.
Object MakeObject(size_t blocks, size_t blockSize, uint32_t seed) {
  Object o;
  std::vector<testing::Block> parts;
  for (size_t i = 0; i < blocks; ++i) {
    Bytes p = testing::RandomBytes(blockSize, seed + static_cast<uint32_t>(i));
    o.plain += p;
    parts.push_back({testing::BlockN(p), static_cast<uint32_t>(blockSize)});
  }
  o.encoded = testing::ObjectWithTable(parts);
  o.eKey = testing::EKeyOf(o.encoded);
  return o;
}

const Key kTableCKey = NumberedKey(0xAAAA, 16, 0x11);
// Numbers 1 and 2 of the 0xC0 keys belong to the fixture's objects; tests that add entries to its
// table use others, such as 3 and 4.
const Key kFileCKey = NumberedKey(1, 16, 0xC0);
const Key kMultiCKey = NumberedKey(2, 16, 0xC0);

// Stores the table and opens a handler over it; null on failure.
IEncodingHandler* OpenHandler(MemoryResidentStore* store, const testing::TableLayout& layout, bool cacheReads,
                              IKeyService* keys = nullptr, uint32_t blockCacheLimit = 0) {
  // The table is itself an encoded object: it goes into the same store as the files, under the
  // E-key of its encoded form, and the handler loads it from there.
  Bytes table = EncodeTable(testing::BuildEncodingTable(layout));
  store->Put(testing::EKeyOf(table), AsVector(table));
  EncodingHandlerOptions o;
  o.storage = store;
  o.tableCKey = kTableCKey;
  o.tableEKey = testing::EKeyOf(table);
  o.cacheReads = cacheReads;
  o.keyService = keys;
  o.blockCacheLimit = blockCacheLimit;
  // Starts as a failure, so the check below also catches a creation that leaves the error unset.
  Error e = E_FAILURE;
  IEncodingHandler* h = CreateEncodingHandler(o, &e);
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. Callers test the pointer.
  EXPECT_EQ(e, E_SUCCESS);
  return h;
}

// Sends one query with every field set from the arguments. Here context comes before kind; in the
// fixture's member of the same name kind comes first.
QueryResult Read(IQueryHandler* h, const Key& key, FileSpan span, void* out, uint32_t flags = 0,
                 QueryContext* context = nullptr, uint32_t kind = QA_READ_DATA) {
  QueryParams p;
  p.kind = kind;
  p.key = key;
  p.span = span;
  p.data = out;
  p.flags = flags;
  p.context = context;
  return h->Query(p);
}

// Storage holding one file, a C-key with three E-keys, and the table object.
struct HandlerFixture {
  // Members are destroyed after the destructor's body, so the store is still there when the
  // handler is released.
  Corvanta::Lock::RefPtr<MemoryResidentStore> store = MemoryResidentStore::Make();
  Object file = MakeObject(3, 65536, 1);
  // All three hold one block of 1000 bytes and therefore have the same encoded size, which is why
  // the table entries below use that of copies[0] for each.
  Object copies[3] = {MakeObject(1, 1000, 10), MakeObject(1, 1000, 11), MakeObject(1, 1000, 12)};
  Key multiEKeys[3];
  IEncodingHandler* handler = nullptr;

  explicit HandlerFixture(bool cacheReads = true, uint32_t blockCacheLimit = 0) {
    for (int i = 0; i < 3; ++i) multiEKeys[i] = copies[i].eKey;
    testing::TableLayout l;
    // The middle field of an E-entry is an index into this list: the file uses spec 0, the three
    // copies spec 1.
    l.specs = {"b:{64K*=n}", "b:{*=n}"};
    l.ownSpec = "b:{*=n}";
    l.cEntries = {{kFileCKey, file.plain.size(), {file.eKey}},
                  {kMultiCKey, 1000, {multiEKeys[0], multiEKeys[1], multiEKeys[2]}}};
    l.eEntries = {{file.eKey, 0, file.encoded.size()}};
    for (const Key& k : multiEKeys) l.eEntries.push_back({k, 1, copies[0].encoded.size()});
    store->Put(file.eKey, AsVector(file.encoded));
    // Of the three encodings of the multi-key C-key only the second is stored.
    store->Put(multiEKeys[1], AsVector(copies[1].encoded));
    handler = OpenHandler(store.Get(), l, cacheReads, nullptr, blockCacheLimit);
  }
  ~HandlerFixture() {
    if (handler) handler->Release();
  }
  QueryResult Read(const Key& key, FileSpan span, void* out, uint32_t flags = 0, uint32_t kind = QA_READ_DATA,
                   QueryContext* context = nullptr) {
    // The qualification is needed, because the member's name hides the free function here. The
    // last two arguments change places.
    return kavo::Read(handler, key, span, out, flags, context, kind);
  }
  // Table pages are read through the same store, so tests use this key to tell those queries from
  // queries for file data.
  Key tableEKey() const {
    EncodingTableInfo info;
    handler->GetTableInfo(&info);
    return info.tableEKey;
  }
  // Stored offset of block i of the file: every block is a mode byte and 64 KiB.
  uint64_t FileBlockStart(uint64_t i) const { return file.encoded.size() - (3 - i) * 65537; }
};

// The 196608 bytes take 40 reads. Thirty-nine return 5000 bytes and the last, at 195000, asks for
// 5000 but gets 1608. The read at 65000 crosses from block 0 into block 1.
TEST(EncodingHandlerTest, ReadsFileByCKeyInPieces) {
  HandlerFixture f;
  ASSERT_NE(f.handler, nullptr);
  const size_t size = f.file.plain.size();
  std::string got(size, '\0');
  for (size_t off = 0; off < size; off += 5000) {
    QueryResult r = f.Read(kFileCKey, {off, 5000}, got.data() + off);
    ASSERT_EQ(r.error, E_SUCCESS) << off;
    // The short count of the last piece matters for memory too: got ends where the file ends, so
    // the handler must clip the span.
    ASSERT_EQ(r.bytes, std::min<size_t>(5000, size - off)) << off;
  }
  EXPECT_EQ(got, f.file.plain);
}

TEST(EncodingHandlerTest, SpansAtTheEndAndSizeQueries) {
  HandlerFixture f;
  const uint64_t c = f.file.plain.size();
  char buf[100];
  QueryResult r = f.Read(kFileCKey, {c - 10, 100}, buf);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 10u);
  EXPECT_EQ(std::string(buf, 10), f.file.plain.substr(c - 10));
  // A span that starts exactly at the end is an empty read, not an error.
  r = f.Read(kFileCKey, {c, 100}, buf);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);

  f.store->ClearQueries();
  r = f.Read(kFileCKey, kWholeKeySpan, nullptr, 0, QA_READ_MAXSIZE);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, c);
  // The plain size comes from the table alone, without a look at the stored object.
  EXPECT_TRUE(f.store->Queries().empty());
  // The table lists the plain size by C-key, and this query gives an E-key.
  EXPECT_EQ(f.Read(f.file.eKey, kWholeKeySpan, nullptr, QF_EKEY, QA_READ_MAXSIZE).error, E_UNSUPPORTED_QUERY_TYPE);

  // Raw queries reach storage unchanged, even with a C-key.
  r = f.Read(kFileCKey, {0, 10}, buf, QF_RAW_EKEY);
  EXPECT_EQ(r.error, E_NOT_FOUND);
  // The list was last cleared before the two size queries, so a single entry also shows that the
  // refused one did not reach storage.
  ASSERT_EQ(f.store->Queries().size(), 1u);
  EXPECT_EQ(f.store->Queries()[0].key, kFileCKey);
}

TEST(EncodingHandlerTest, ByEKeyAndMissingEntries) {
  HandlerFixture f;
  char buf[64];
  // Offset 70000 lies 4464 bytes into block 1, so the read has to find the right block and then
  // the place within it.
  QueryResult r = f.Read(f.file.eKey, {70000, 64}, buf, QF_EKEY);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(std::string(buf, 64), f.file.plain.substr(70000, 64));
  // This C-key is not in the table at all, so there is no E-key to try.
  EXPECT_EQ(f.Read(NumberedKey(9, 16, 0xC0), {0, 1}, buf).error, E_NOT_FOUND);
  // Stored nowhere: storage's not-found becomes not-available except by E-key.
  Key absent = NumberedKey(100, 16, 0xE0);
  EXPECT_EQ(f.Read(absent, {0, 1}, buf, QF_EKEY).error, E_NOT_FOUND);
}

// Both reads fall into block 0, which holds plain bytes 0 to 65535. The first has to fetch and
// decode it; the second must be answered from what was kept, which the empty query list proves.
TEST(EncodingHandlerTest, SecondBlockServedFromBlockCache) {
  HandlerFixture f;
  std::string a(1000, '\0'), b(1000, '\0');
  ASSERT_EQ(f.Read(kFileCKey, {0, 1000}, a.data()).error, E_SUCCESS);
  f.store->ClearQueries();
  ASSERT_EQ(f.Read(kFileCKey, {1000, 1000}, b.data()).error, E_SUCCESS);
  EXPECT_TRUE(f.store->Queries().empty());
  EXPECT_EQ(a + b, f.file.plain.substr(0, 2000));
}

TEST(EncodingHandlerTest, AFewBytesOfABlockCheckTheWholeBlock) {
  // Once with the block cache taking the rest of the block, once with a limit
  // too small for it, so that the rest is only verified.
  for (uint32_t limit : {0u, 1000u}) {
    SCOPED_TRACE(limit);
    // Built anew for each limit, because the damage and the invalidation of one pass would spoil
    // the next.
    HandlerFixture f(true, limit);
    f.store->CorruptByte(f.file.eKey, f.FileBlockStart(1) - 1);  // block 0's last byte
    char buf[10];
    // Ten bytes from the front are asked for and only the block's last byte is damaged, yet the
    // read must fail: a block's bytes are good only if the whole block verifies.
    EXPECT_EQ(f.Read(kFileCKey, {0, 10}, buf).error, E_DATA_ERROR);
    // The first stored byte was intact, but the block is invalidated as a whole.
    EXPECT_FALSE(f.store->IsResident(f.file.eKey, {f.FileBlockStart(0), 1}));
    // The intact next block reads, and its rest is checked too.
    EXPECT_EQ(f.Read(kFileCKey, {65536, 10}, buf).error, E_SUCCESS);
    EXPECT_EQ(std::string(buf, 10), f.file.plain.substr(65536, 10));
    EXPECT_EQ(f.Read(kFileCKey, {65546, 10}, buf).error, E_SUCCESS);
    EXPECT_EQ(std::string(buf, 10), f.file.plain.substr(65546, 10));
  }
}

TEST(EncodingHandlerTest, ContextKeepsTheReadStateBetweenQueries) {
  HandlerFixture f(false);  // no read slots: only the context can keep a state
  QueryContext context;
  std::string a(1000, '\0'), b(1000, '\0');
  ASSERT_EQ(f.Read(kFileCKey, {0, 1000}, a.data(), 0, QA_READ_DATA, &context).error, E_SUCCESS);
  f.store->ClearQueries();
  ASSERT_EQ(f.Read(kFileCKey, {1000, 1000}, b.data(), 0, QA_READ_DATA, &context).error, E_SUCCESS);
  // With read slots off, an empty list can only mean that the context supplied the state of the
  // first read.
  EXPECT_TRUE(f.store->Queries().empty());
  EXPECT_EQ(a + b, f.file.plain.substr(0, 2000));

  // Without the context the state lasts one query.
  ASSERT_EQ(f.Read(kFileCKey, {2000, 1000}, b.data()).error, E_SUCCESS);
  EXPECT_FALSE(f.store->Queries().empty());
  EXPECT_EQ(b, f.file.plain.substr(2000, 1000));

  // A static call that takes no context: it drops the states kept by contexts, including this one.
  // The context object itself stays usable, and the next read has to fetch again.
  QueryContext::ClearAll();
  f.store->ClearQueries();
  ASSERT_EQ(f.Read(kFileCKey, {3000, 1000}, b.data(), 0, QA_READ_DATA, &context).error, E_SUCCESS);
  EXPECT_FALSE(f.store->Queries().empty());
  EXPECT_EQ(b, f.file.plain.substr(3000, 1000));
}

TEST(EncodingHandlerTest, ContextStateBelongsToOneCKey) {
  HandlerFixture f(false);
  LogCapture log;
  QueryContext context;
  char buf[10];
  ASSERT_EQ(f.Read(kFileCKey, {0, 10}, buf, 0, QA_READ_DATA, &context).error, E_SUCCESS);
  // A query by E-key names the E-key where the state holds the file's C-key.
  EXPECT_EQ(f.Read(f.multiEKeys[1], {0, 10}, buf, QF_EKEY, QA_READ_DATA, &context).error, E_INVALID_ARGUMENT);
  // The message is matched in full, so a change to its wording or key order has to be made here as
  // well.
  EXPECT_EQ(log.Count("C-key mismatch in query context: query key = " + encoding::KeyHex(f.multiEKeys[1]) +
                      ", context C-key = " + encoding::KeyHex(kFileCKey)),
            1);
  // The state is untouched by the refused query.
  f.store->ClearQueries();
  // Bytes 10 to 19 follow the first read, and no storage query is needed because the refusal left
  // the state in place.
  ASSERT_EQ(f.Read(kFileCKey, {10, 10}, buf, 0, QA_READ_DATA, &context).error, E_SUCCESS);
  EXPECT_TRUE(f.store->Queries().empty());
  EXPECT_EQ(std::string(buf, 10), f.file.plain.substr(10, 10));
}

TEST(EncodingHandlerTest, ESpanTranslation) {
  HandlerFixture f(false);
  // The test calls members through the concrete class, so the interface pointer is cast down.
  auto* h = static_cast<EncodingHandler*>(f.handler);
  const uint64_t b0 = f.FileBlockStart(0), b1 = f.FileBlockStart(1), stored = f.file.encoded.size();
  struct Case {
    // c is the span in plain bytes, e the stored span that must be fetched for it. Stored spans
    // consist of whole blocks: {65530, 100} ends at byte 65629, touches blocks 0 and 1 and gives
    // two blocks of 65537. A span past the end is clipped first, so {196607, 100} needs block 2
    // only.
    FileSpan c;
    uint32_t flags;
    FileSpan e;
  } cases[] = {
      {{10, 100}, 0, {b0, 65537}},
      {{65530, 100}, 0, {b0, 2 * 65537}},
      {{65536 + 10, 100}, encoding_table::kNoVerify, {b1, 65537}},
      {{3 * 65536 - 1, 100}, 0, {f.FileBlockStart(2), 65537}},
      {{500, 0}, 0, {0, 0}},
      {kWholeKeySpan, 0, {0, stored}},
  };
  for (const Case& c : cases) {
    // Starts as {1, 1}, so that the empty case, which expects {0, 0}, fails if the handler leaves
    // the output alone.
    FileSpan e{1, 1};
    EXPECT_EQ(h->GetESpan(f.file.eKey, c.c, &e, c.flags, nullptr), E_SUCCESS) << c.c.offset;
    EXPECT_EQ(e, c.e) << c.c.offset;
  }
  // The whole object needs no header (the table may read its own pages).
  f.store->ClearQueries();
  FileSpan e;
  ASSERT_EQ(h->GetESpan(f.file.eKey, kWholeKeySpan, &e, 0, nullptr), E_SUCCESS);
  for (const QueryParams& q : f.store->Queries()) EXPECT_NE(q.key, f.file.eKey);

  LogCapture log;
  EXPECT_EQ(h->GetESpan(f.file.eKey, {0, 10}, &e, QF_MAKE_RESIDENT, nullptr), E_INVALID_ARGUMENT);
  EXPECT_EQ(log.Count("async span translations not supported"), 1);

  // A context whose state has parsed the object answers without reading; one
  // that holds another object is refused.
  QueryContext context;
  char buf[10];
  // The read by C-key leaves a parsed state in the context; the translation by E-key below can use
  // it, since it is the same object.
  ASSERT_EQ(f.Read(kFileCKey, {0, 10}, buf, 0, QA_READ_DATA, &context).error, E_SUCCESS);
  f.store->ClearQueries();
  ASSERT_EQ(h->GetESpan(f.file.eKey, {65530, 100}, &e, 0, &context), E_SUCCESS);
  EXPECT_EQ(e, (FileSpan{b0, 2 * 65537}));
  EXPECT_TRUE(f.store->Queries().empty());
  // The context's state is for the file, so another E-key is an error here and not a reason to
  // replace the state.
  EXPECT_EQ(h->GetESpan(f.multiEKeys[1], {0, 10}, &e, 0, &context), E_INVALID_ARGUMENT);
  EXPECT_EQ(log.Count("invalid context specified in 'GetESpan()' query (E-key mismatch, param E-key = " +
                      encoding::KeyHex(f.multiEKeys[1]) + ", context E-key = " + encoding::KeyHex(f.file.eKey) + ")"),
            1);
}

TEST(EncodingHandlerTest, ESpanUsesAParsedReadSlot) {
  HandlerFixture f(true);
  auto* h = static_cast<EncodingHandler*>(f.handler);
  char buf[10];
  // This read goes through a slot of the handler, as no context is given. The slot keeps the
  // parsed block table.
  ASSERT_EQ(f.Read(kFileCKey, {0, 10}, buf).error, E_SUCCESS);
  f.store->ClearQueries();
  FileSpan e;
  ASSERT_EQ(h->GetESpan(f.file.eKey, {65536, 10}, &e, 0, nullptr), E_SUCCESS);
  EXPECT_EQ(e, (FileSpan{f.FileBlockStart(1), 65537}));
  // No query means that the block positions came from that slot and the header was not read again.
  EXPECT_TRUE(f.store->Queries().empty());
}

TEST(EncodingHandlerTest, BadBlockOutsideTheSpanIsLeftAlone) {
  HandlerFixture f;
  auto* h = static_cast<EncodingHandler*>(f.handler);
  LogCapture log;
  const uint64_t b0 = f.FileBlockStart(0), b1 = f.FileBlockStart(1), b2 = f.FileBlockStart(2);
  // Blocks 0 and 2 are damaged, block 1 stays good. Only block 0 is touched by the read below.
  f.store->CorruptByte(f.file.eKey, b0 + 100);
  f.store->CorruptByte(f.file.eKey, b2 + 100);
  std::string buf(100, '\0');
  EXPECT_EQ(f.Read(kFileCKey, {10, 100}, buf.data()).error, E_DATA_ERROR);
  // The first count covers all blocks, the second block 0 alone. Both being 1 shows that the
  // damage in block 2 was not reported.
  EXPECT_EQ(log.Count("invalidating bad block"), 1);
  EXPECT_EQ(log.Count("invalidating bad block 0 "), 1) << log.All();
  EXPECT_FALSE(f.store->IsResident(f.file.eKey, {b0, 65537}));
  // Resident still includes block 2, bad as it is: repair is limited to the blocks of the span
  // that failed.
  EXPECT_TRUE(f.store->IsResident(f.file.eKey, {b1, 2 * 65537}));

  // A scan over a good block finds nothing, though a later block is bad.
  EXPECT_EQ(h->RepairData({65536, 10}, 3 * 65536, f.file.eKey, 0), E_SUCCESS);
  // Still the one line from the read above, so the scan of block 1 added none.
  EXPECT_EQ(log.Count("invalidating bad block"), 1);
  EXPECT_TRUE(f.store->IsResident(f.file.eKey, {b1, 2 * 65537}));
}

// Two entries where a search for the bad block is impossible: an object without a block table, and
// one that the table lists but the store does not hold.
TEST(EncodingHandlerTest, ObjectsThatCannotBeScannedByBlock) {
  Corvanta::Lock::RefPtr<MemoryResidentStore> store = MemoryResidentStore::Make();
  const Bytes plain = testing::RandomBytes(10000, 7);
  const Bytes tableless = testing::Tableless(testing::BlockN(plain));
  const Key tablelessEKey = testing::EKeyOf(tableless), absentEKey = NumberedKey(77, 16, 0xE0);
  const Key tablelessCKey = NumberedKey(20, 16, 0xC0), absentCKey = NumberedKey(21, 16, 0xC0);
  testing::TableLayout l;
  l.specs = {"n"};
  l.ownSpec = "b:{*=n}";
  l.cEntries = {{tablelessCKey, plain.size(), {tablelessEKey}}, {absentCKey, 10, {absentEKey}}};
  l.eEntries = {{tablelessEKey, 0, tableless.size()}, {absentEKey, 0, 16}};
  // The E-key above was computed from the intact bytes, so the store now holds data that does not
  // match its key. Byte 5000 lies far behind the 100 bytes read below, and the read must fail all
  // the same.
  Bytes corrupt = tableless;
  corrupt[5000] ^= 0x5A;
  store->Put(tablelessEKey, AsVector(corrupt));
  IEncodingHandler* h = OpenHandler(store.Get(), l, true);
  ASSERT_NE(h, nullptr);
  auto* handler = static_cast<EncodingHandler*>(h);
  LogCapture log;

  // Without a block table the whole object goes.
  std::string buf(100, '\0');
  EXPECT_EQ(Read(h, tablelessCKey, {0, 100}, buf.data()).error, E_DATA_ERROR);
  EXPECT_EQ(log.Count("bad data for E-key " + encoding::KeyHex(tablelessEKey) + " at offset"), 1) << log.All();
  EXPECT_EQ(log.Count("|action=make_non_resident|key=" + encoding::KeyHex(tablelessEKey)), 1);
  EXPECT_FALSE(store->IsResident(tablelessEKey, {0, 1}));
  // Making the object non-resident drops its data but keeps its allocation, so the size is
  // unchanged.
  EXPECT_EQ(store->Bytes(tablelessEKey).size(), tableless.size());

  // Nothing stored: nothing to invalidate.
  store->ClearQueries();
  EXPECT_EQ(handler->Repair(absentEKey), E_SUCCESS);
  // Repair may look at the store, but it must not allocate or write an object that was never
  // there.
  for (const QueryParams& q : store->Queries()) EXPECT_EQ(q.kind & (QA_ALLOC_KEY | QA_WRITE_DATA), 0u);
  EXPECT_FALSE(store->Has(absentEKey));
  h->Release();
}

TEST(EncodingHandlerTest, WriteBeyondTheTablesESizeDeletesTheObject) {
  HandlerFixture f;
  auto* h = static_cast<EncodingHandler*>(f.handler);
  const Key cKey = NumberedKey(4, 16, 0xC0), eKey = NumberedKey(4, 16, 0xE0);
  const Bytes plain = testing::RandomBytes(5000, 9);
  // The table's E-size is too small for what encoding spec "b:{*=n}" makes of the bytes.
  ASSERT_TRUE(h->GetEncodingTable()->AddEntry(cKey, eKey, plain.size(), 200, "b:{*=n}"));
  // An object of the listed size is stored beforehand, so that its deletion can be seen at the
  // end.
  f.store->Put(eKey, std::vector<uint8_t>(200, 0));
  LogCapture log;
  QueryParams p;
  p.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  p.key = cKey;
  p.maxSize = plain.size();
  p.span = {0, plain.size()};
  p.data = const_cast<char*>(plain.data());
  // The 5000 bytes are stored unpacked by this spec and cannot fit into 200. EncodeIntoStorage
  // notices when position plus the new output would pass the E-size.
  EXPECT_EQ(f.handler->Query(p).error, E_DATA_ERROR);
  EXPECT_EQ(log.Count("deleting E-key " + encoding::KeyHex(eKey)), 1);
  EXPECT_EQ(log.Count("|type=delete_nonresident"), 1);
  // The stale 200 bytes must be gone too, not merely marked as non-resident.
  EXPECT_FALSE(f.store->Has(eKey));
}

TEST(EncodingHandlerTest, MissingKeyDeliversTheBlocksBeforeIt) {
  const Bytes a = testing::RandomBytes(4096, 1), b = testing::RandomBytes(4096, 2), c = testing::RandomBytes(4096, 3);
  // Block b is encrypted with this key under the name k2; a and c are readable without it.
  const Bytes key(16, 'K');
  const Bytes object =
      testing::ObjectWithTable({{testing::BlockN(a), 4096},
                                {testing::BlockE("k2", "iv345678", 'S', key, 1, testing::BlockN(b)), 4096},
                                {testing::BlockN(c), 4096}});
  for (bool withContext : {false, true}) {
    SCOPED_TRACE(withContext ? "context" : "slots");
    Corvanta::Lock::RefPtr<MemoryResidentStore> store = MemoryResidentStore::Make();
    testing::MapKeyService keys;
    testing::TableLayout l;
    l.specs = {"b:{*=n}"};
    l.ownSpec = "b:{*=n}";
    l.cEntries = {{kFileCKey, 3 * 4096, {testing::EKeyOf(object)}}};
    l.eEntries = {{testing::EKeyOf(object), 0, object.size()}};
    store->Put(testing::EKeyOf(object), AsVector(object));
    // Read slots are switched off in the context pass, so each pass tests one way of keeping the
    // state and not a mixture.
    IEncodingHandler* h = OpenHandler(store.Get(), l, !withContext, &keys);
    ASSERT_NE(h, nullptr);
    QueryContext context;
    QueryContext* ctx = withContext ? &context : nullptr;
    std::string buf(3 * 4096, '\0');
    QueryResult r = Read(h, kFileCKey, {0, 3 * 4096}, buf.data(), 0, ctx);
    EXPECT_EQ(r.error, E_MISSING_CRYPTKEY);
    // Only a is delivered. Block c could be read, but the count describes an unbroken run from the
    // start of the span, so it stops at the first block that fails.
    EXPECT_EQ(r.bytes, 4096u);
    EXPECT_EQ(buf.substr(0, 4096), a);

    // The state stays; once the key is known the same read succeeds.
    keys.Add("k2", key);
    // The failure must not have been remembered for good: the same span now decrypts b and returns
    // all 12288 bytes.
    r = Read(h, kFileCKey, {0, 3 * 4096}, buf.data(), 0, ctx);
    EXPECT_EQ(r.error, E_SUCCESS);
    EXPECT_EQ(r.bytes, 3u * 4096);
    EXPECT_EQ(buf, a + b + c);
    // Released within the pass, while the store and the key service it was opened with still
    // exist.
    h->Release();
  }
}

TEST(EncodingHandlerTest, StoredSizeOtherThanTheTablesIsReallocated) {
  HandlerFixture f;
  LogCapture log;
  const uint64_t eSize = f.file.encoded.size();
  std::vector<uint8_t> longer = AsVector(f.file.encoded);
  // The seven extra zero bytes leave the real data intact; only the size disagrees with the table.
  longer.resize(eSize + 7);
  f.store->Put(f.file.eKey, longer);
  char buf[100];
  // The first 100 bytes would decode correctly, but the size is checked against the table, so the
  // read fails.
  EXPECT_EQ(f.Read(kFileCKey, {0, 100}, buf).error, E_DATA_ERROR);
  EXPECT_EQ(log.Count("size mismatch for E-key " + encoding::KeyHex(f.file.eKey) +
                      ": expected = " + std::to_string(eSize) + ", size in storage = " + std::to_string(eSize + 7)),
            1);
  // At least once, because the number of such lines is not what is being tested.
  EXPECT_GE(log.Count("re-allocating E-key " + encoding::KeyHex(f.file.eKey) + ", size " + std::to_string(eSize)), 1);
  EXPECT_GE(log.Count("|type=realloc"), 1);
  // The new allocation has the table's size and no data, so the object has to be fetched again.
  EXPECT_EQ(f.store->Bytes(f.file.eKey).size(), eSize);
  EXPECT_FALSE(f.store->IsResident(f.file.eKey, {0, 1}));
}

TEST(EncodingHandlerTest, WriteStreamLivesInTheContext) {
  HandlerFixture f;
  auto* h = static_cast<EncodingHandler*>(f.handler);
  const Key cKey = NumberedKey(3, 16, 0xC0);
  const Bytes plain = f.file.plain;
  // The new C-key points to the file's own E-key and spec, so the finished write can be compared
  // byte for byte with the builder's object.
  ASSERT_TRUE(h->GetEncodingTable()->AddEntry(cKey, f.file.eKey, plain.size(), f.file.encoded.size(), "b:{64K*=n}"));
  // The stored bytes are invalidated first, so a match at the end must come from the write.
  f.store->Invalidate(f.file.eKey, kWholeKeySpan);
  LogCapture log;
  QueryContext context;
  // Writes a piece of plain through the one context. The piece at offset 0 also allocates, with
  // the whole plain size as maxSize, since StartEncoder compares that with the C-size.
  auto write = [&](const Key& key, uint64_t offset, uint64_t size) {
    QueryParams p;
    p.kind = QA_WRITE_DATA | (offset == 0 ? static_cast<uint32_t>(QA_ALLOC_KEY) : 0u);
    p.key = key;
    p.maxSize = plain.size();
    p.span = {offset, size};
    p.data = const_cast<char*>(plain.data() + offset);
    p.context = &context;
    return f.handler->Query(p).error;
  };
  const uint64_t piece = plain.size() / 3;
  ASSERT_EQ(write(cKey, 0, piece), E_SUCCESS);
  ASSERT_EQ(write(cKey, piece, piece), E_SUCCESS);
  ASSERT_EQ(write(cKey, 2 * piece, plain.size() - 2 * piece), E_SUCCESS);
  // Equal bytes show that body and header both arrived, and that three separate queries formed one
  // stream.
  EXPECT_EQ(f.store->Bytes(f.file.eKey), AsVector(f.file.encoded));
  EXPECT_EQ(log.Count("write state"), 0);

  // The finished stream has nothing to continue.
  EXPECT_EQ(write(cKey, piece, piece), E_FAILURE);
  // The finished stream was reset, so ContextWriteState binds the state again, finds eSize 0 and
  // leaves held empty. A slot cannot start at a non-zero offset either, hence the E_FAILURE.
  EXPECT_EQ(log.Count("Uninitialized write state found while using non-zero offset."), 1);

  // A stream dropped from its context is not found in the write slots either.
  ASSERT_EQ(write(cKey, 0, piece), E_SUCCESS);
  // After this the context holds no write state at all, which gives the other log line: a new
  // state would be needed, but only offset 0 may create one.
  QueryContext::ClearAll();
  EXPECT_EQ(write(cKey, piece, piece), E_FAILURE);
  EXPECT_EQ(log.Count("New write state required while using non-zero offset."), 1);

  // An unfinished stream of one C-key refuses another's pieces.
  ASSERT_EQ(write(cKey, 0, piece), E_SUCCESS);
  // The refusal rests on the C-key alone. Both keys lead to the same E-key and the piece starts at
  // offset 0, but ContextWriteState compares the C-key before it considers replacing the stream.
  EXPECT_EQ(write(kFileCKey, 0, piece), E_INVALID_ARGUMENT);
  EXPECT_EQ(log.Count("C-key mismatch in query context: query key = " + encoding::KeyHex(kFileCKey) +
                      ", context C-key = " + encoding::KeyHex(cKey)),
            1);
}

TEST(EncodingHandlerTest, MultipleEKeysPreferTheLocalOne) {
  for (bool withContext : {false, true}) {
    SCOPED_TRACE(withContext ? "context" : "slots");
    HandlerFixture f;
    QueryContext context;
    QueryContext* ctx = withContext ? &context : nullptr;
    std::string buf(1000, '\0');
    // Returns the E-key of the first storage query that is not for a table page. That shows which
    // copy the handler tried first.
    auto firstFileQuery = [&] {
      for (const QueryParams& q : f.store->Queries())
        if (q.key != f.tableEKey()) return q.key;
      return Key();
    };
    ASSERT_EQ(f.Read(kMultiCKey, {0, 1000}, buf.data(), 0, QA_READ_DATA, ctx).error, E_SUCCESS);
    // The first copy is not stored, so the handler must go on to the second without reporting an
    // error.
    EXPECT_EQ(buf, f.copies[1].plain);
    f.store->ClearQueries();
    ASSERT_EQ(f.Read(kMultiCKey, {0, 1000}, buf.data(), 0, QA_READ_DATA, ctx).error, E_SUCCESS);
    // The remembered index starts with the second E-key.
    EXPECT_EQ(firstFileQuery(), f.multiEKeys[1]);

    // Served by the first E-key again: forgotten, so the next search starts there.
    f.store->SetNotAvailable(f.multiEKeys[1], true);
    // The roles are now reversed: the remembered copy is unavailable and the first one is stored.
    // The read must wrap round to it.
    f.store->Put(f.multiEKeys[0], AsVector(f.copies[0].encoded));
    ASSERT_EQ(f.Read(kMultiCKey, {0, 1000}, buf.data(), 0, QA_READ_DATA, ctx).error, E_SUCCESS);
    EXPECT_EQ(buf, f.copies[0].plain);
    f.store->ClearQueries();
    ASSERT_EQ(f.Read(kMultiCKey, {0, 1000}, buf.data(), 0, QA_READ_DATA, ctx).error, E_SUCCESS);
    EXPECT_EQ(firstFileQuery(), f.multiEKeys[0]);
  }
}

TEST(EncodingHandlerTest, SeventeenthRememberedCKeyEmptiesThePreferredTable) {
  Corvanta::Lock::RefPtr<MemoryResidentStore> store = MemoryResidentStore::Make();
  testing::TableLayout l;
  l.specs = {"b:{*=n}"};
  l.ownSpec = "b:{*=n}";
  std::vector<Object> firsts, seconds;
  for (uint32_t i = 0; i < 17; ++i) {
    // Each i takes two seeds, 100 + 2i and 101 + 2i, so all 34 objects differ and the content
    // shows which one was read.
    firsts.push_back(MakeObject(1, 100, 100 + 2 * i));
    seconds.push_back(MakeObject(1, 100, 101 + 2 * i));
    l.cEntries.push_back({NumberedKey(100 + i, 16, 0xC0), 100, {firsts[i].eKey, seconds[i].eKey}});
    l.eEntries.push_back({firsts[i].eKey, 0, firsts[i].encoded.size()});
    l.eEntries.push_back({seconds[i].eKey, 0, seconds[i].encoded.size()});
    store->Put(seconds[i].eKey, AsVector(seconds[i].encoded));  // only the second is local
  }
  // Without read slots each query has to ask storage again, which is what firstTried observes.
  IEncodingHandler* h = OpenHandler(store.Get(), l, false);
  ASSERT_NE(h, nullptr);
  // The first E-key that a query of C-key i asks storage for.
  auto firstTried = [&](uint32_t i) {
    store->ClearQueries();
    std::string buf(100, '\0');
    EXPECT_EQ(Read(h, NumberedKey(100 + i, 16, 0xC0), {0, 100}, buf.data()).error, E_SUCCESS);
    EXPECT_EQ(buf, seconds[i].plain);
    for (const QueryParams& q : store->Queries())
      if (q.key == firsts[i].eKey || q.key == seconds[i].eKey) return q.key;
    return Key();
  };
  // The first visit tries the first E-key, fails and finds the second. After sixteen such visits
  // the table of preferred E-keys is full.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(firstTried(i), firsts[i].eKey) << i;
  // The oldest and the newest entry are both still remembered, so sixteen fit without loss.
  EXPECT_EQ(firstTried(0), seconds[0].eKey);
  EXPECT_EQ(firstTried(15), seconds[15].eKey);
  EXPECT_EQ(firstTried(16), firsts[16].eKey);  // the seventeenth: the table starts over
  // The seventeenth is kept in the emptied table, so a second visit goes straight to its second
  // E-key.
  EXPECT_EQ(firstTried(16), seconds[16].eKey);
  // C-key 0 was remembered before and has to search from the start again, which shows that the
  // table was emptied and not just one entry replaced.
  EXPECT_EQ(firstTried(0), firsts[0].eKey);
  h->Release();
}

TEST(EncodingHandlerTest, CorruptBlockFailsAndIsInvalidated) {
  HandlerFixture f;
  LogCapture log;
  // A byte inside the second block's payload.
  const uint64_t stored = f.file.encoded.size();
  // The last block takes the final 65537 bytes, so this offset lies 99 bytes before it, near the
  // end of block 1. It matches plain byte 130973, well outside the 1000 bytes read below.
  const uint64_t offset = stored - 65536 - 100;
  f.store->CorruptByte(f.file.eKey, offset);
  std::string buf(1000, '\0');
  QueryResult r = f.Read(kFileCKey, {65536 + 10, 1000}, buf.data());
  EXPECT_EQ(r.error, E_DATA_ERROR);
  EXPECT_EQ(log.Count("invalidating bad block 1"), 1);
  EXPECT_EQ(log.Count("|action=invalidate_bad_block|key="), 1);
  // The log gives the block's place in plain bytes, 1 * 65536, not its stored offset.
  EXPECT_EQ(log.Count("|blockIndex=1|logicalBlockOffset=65536|"), 1);
  EXPECT_FALSE(f.store->IsResident(f.file.eKey, {offset, 1}));
  // The last stored byte belongs to block 2, which must survive the invalidation of block 1.
  EXPECT_TRUE(f.store->IsResident(f.file.eKey, {stored - 1, 1}));
}

TEST(EncodingHandlerTest, InvalidateEKeyForms) {
  HandlerFixture f;
  auto* h = static_cast<EncodingHandler*>(f.handler);
  LogCapture log;
  const uint64_t size = f.file.encoded.size();
  // Equal sizes, both that of the stored object: the data is dropped and the object kept.
  EXPECT_EQ(h->InvalidateEKey(f.file.eKey, 0, size, size), E_SUCCESS);
  EXPECT_FALSE(f.store->IsResident(f.file.eKey, {0, 1}));
  EXPECT_EQ(log.Count("|action=make_non_resident|key="), 1);
  // The two sizes differ by 5, so the object is allocated again.
  EXPECT_EQ(h->InvalidateEKey(f.file.eKey, 0, size + 5, size), E_SUCCESS);
  EXPECT_EQ(log.Count("re-allocating E-key"), 1);
  EXPECT_EQ(log.Count("|type=realloc"), 1);
  // Zero for both sizes removes the object altogether.
  EXPECT_EQ(h->InvalidateEKey(f.file.eKey, 0, 0, 0), E_SUCCESS);
  EXPECT_FALSE(f.store->Has(f.file.eKey));
  EXPECT_EQ(log.Count("|type=delete_nonresident"), 1);
}

TEST(EncodingHandlerTest, WriteAllocatesFirstAndWritesHeaderLast) {
  HandlerFixture f;
  auto* h = static_cast<EncodingHandler*>(f.handler);
  // Encode the file content afresh under its spec, for a new key pair.
  const Key cKey = NumberedKey(3, 16, 0xC0);
  const Bytes plain = f.file.plain;
  // The E-size a fresh encoding has is that of the builder's object (plain
  // blocks, same block table).
  ASSERT_TRUE(h->GetEncodingTable()->AddEntry(cKey, f.file.eKey, plain.size(), f.file.encoded.size(), "b:{64K*=n}"));
  f.store->ClearQueries();
  f.store->Invalidate(f.file.eKey, kWholeKeySpan);
  const size_t piece = plain.size() / 3;
  // No context is given, so the stream lives in a write slot. The pieces at 65536 and 131072 find
  // it again because its consumed count equals their offset.
  for (size_t i = 0; i < 3; ++i) {
    QueryParams p;
    p.kind = QA_WRITE_DATA | (i == 0 ? static_cast<uint32_t>(QA_ALLOC_KEY) : 0u);
    p.key = cKey;
    p.maxSize = plain.size();
    p.span = {i * piece, i == 2 ? plain.size() - 2 * piece : piece};
    p.data = const_cast<char*>(plain.data() + i * piece);
    ASSERT_EQ(f.handler->Query(p).error, E_SUCCESS) << i;
  }
  std::vector<QueryParams> q = f.store->Queries();
  ASSERT_GE(q.size(), 2u);
  // Allocation comes together with the first chunk of data, not as a query of its own.
  EXPECT_EQ(q.front().kind, uint32_t{QA_ALLOC_KEY | QA_WRITE_DATA});
  // Storage is told the encoded size, although the caller passed the plain size as maxSize.
  EXPECT_EQ(q.front().maxSize, f.file.encoded.size());
  // The body starts behind the header, so a last query at offset 0 is the header. An interrupted
  // write thus leaves an object without one.
  EXPECT_EQ(q.back().span.offset, 0u);
  EXPECT_EQ(f.store->Bytes(f.file.eKey), AsVector(f.file.encoded));
}

TEST(EncodingHandlerTest, WriteFaults) {
  HandlerFixture f;
  LogCapture log;
  QueryParams p;
  // The table gives this file 196608 plain bytes, so an allocation for 5 is refused before an
  // encoder is made.
  p.kind = QA_ALLOC_KEY;
  p.key = kFileCKey;
  p.maxSize = 5;
  p.span = {0, 5};
  EXPECT_EQ(f.handler->Query(p).error, E_INVALID_ARGUMENT);
  EXPECT_EQ(log.Count("Allocation failed because of the mismatched size"), 1);
  char data[4] = {};
  p.kind = QA_WRITE_DATA;
  // No stream has been started for this key, so there is none standing at offset 100 and
  // AcquireWriteSlot returns null.
  p.span = {100, 4};
  p.data = data;
  EXPECT_EQ(f.handler->Query(p).error, E_FAILURE);
  // The same write with this flag gets a different error, as the flag is not supported for writes.
  p.flags = QF_NOT_RESIDENT;
  EXPECT_EQ(f.handler->Query(p).error, E_UNSUPPORTED_QUERY_TYPE);
}

// One table and one handler shared by 16 threads: file reads by C-key with
// and without query contexts, a C-key with several E-keys, span
// translations, and table lookups that miss the lookup cache, so that the
// table's pooled contexts read its pages through the same handler meanwhile.
TEST(EncodingHandlerTest, SixteenThreadsQueryOneTableAndHandler) {
  constexpr int kFiles = 4, kFillers = 300, kThreads = 16, kRounds = 20;
  constexpr uint64_t kBlock = 16384;
  std::vector<Object> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(MakeObject(3, kBlock, 50 + 10 * i));
  Object copies[3] = {MakeObject(1, 1000, 90), MakeObject(1, 1000, 91), MakeObject(1, 1000, 92)};
  auto fileCKey = [](int i) { return NumberedKey(10 + i, 16, 0xC0); };
  auto fillerCKey = [](int i) { return NumberedKey(1000 + i, 16, 0xC1); };
  // A filler has at most three E-keys, so j stays far below the step of 1000 and no two fillers
  // share a key.
  auto fillerEKey = [](int i, int j) { return NumberedKey(1000 * (i + 1) + j, 16, 0xE1); };

  testing::TableLayout l;
  l.specs = {"b:{16K*=n}", "b:{*=n}", "z"};
  l.ownSpec = "b:{*=n}";
  for (int i = 0; i < kFiles; ++i) {
    l.cEntries.push_back({fileCKey(i), files[i].plain.size(), {files[i].eKey}});
    l.eEntries.push_back({files[i].eKey, 0, files[i].encoded.size()});
  }
  l.cEntries.push_back({kMultiCKey, 1000, {copies[0].eKey, copies[1].eKey, copies[2].eKey}});
  for (const Object& c : copies) l.eEntries.push_back({c.eKey, 1, c.encoded.size()});
  for (int i = 0; i < kFillers; ++i) {
    // Sizes and key counts follow from i, so each lookup has its own expected answer: filler 5 has
    // size 7005 and three E-keys.
    testing::TableCEntry c{fillerCKey(i), 7000u + i, {}};
    for (int j = 0; j <= i % 3; ++j) {
      c.eKeys.push_back(fillerEKey(i, j));
      l.eEntries.push_back({fillerEKey(i, j), 2, 300u + i});
    }
    l.cEntries.push_back(c);
  }

  for (bool cacheReads : {true, false}) {
    SCOPED_TRACE(cacheReads ? "read slots" : "no read slots");
    Corvanta::Lock::RefPtr<MemoryResidentStore> store = MemoryResidentStore::Make();
    // This test does not look at the queries, so there is no need to collect them from all
    // threads.
    store->SetRecording(false);
    for (const Object& f : files) store->Put(f.eKey, AsVector(f.encoded));
    store->Put(copies[1].eKey, AsVector(copies[1].encoded));
    IEncodingHandler* h = OpenHandler(store.Get(), l, cacheReads);
    ASSERT_NE(h, nullptr);

    // Threads only count their mismatches here; the one check is made after they have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Sharing one context between files would fail by design, since it refuses a C-key other
        // than the one it holds. Each thread owns its four.
        QueryContext contexts[kFiles];  // a context follows one file
        std::string buf(3000, '\0');
        for (int n = 0; n < kRounds; ++n) {
          const int fi = (t + n) % kFiles;
          const Object& f = files[fi];
          // The remainder keeps the whole 3000-byte span inside the file, so a full count can be
          // expected. For t = 1 and n = 1 the offset is 17926, which lies in block 1.
          const uint64_t off = (uint64_t(t) * 7919 + uint64_t(n) * 10007) % (f.plain.size() - buf.size());
          // Odd threads use contexts and even ones do not, so both ways of keeping state run
          // against each other.
          QueryContext* ctx = (t % 2) ? &contexts[fi] : nullptr;
          QueryResult r = Read(h, fileCKey(fi), {off, buf.size()}, buf.data(), 0, ctx);
          if (r.error != E_SUCCESS || r.bytes != buf.size() || buf != f.plain.substr(off, buf.size())) ++wrong;

          std::string small(1000, '\0');
          r = Read(h, kMultiCKey, {0, 1000}, small.data(), 0, nullptr);
          if (r.error != E_SUCCESS || small != copies[1].plain) ++wrong;

          FileSpan e;
          const uint64_t block = off / kBlock;
          const uint64_t start = f.encoded.size() - (3 - block) * (kBlock + 1);
          // The start is exact, but the size is only a minimum, since ten bytes near a block's end
          // reach into the next block.
          if (h->GetESpan(f.eKey, {off, 10}, &e, 0, ctx) != E_SUCCESS || e.offset != start || e.size < kBlock + 1)
            ++wrong;

          // Spreads the lookups over the 300 fillers, so threads keep asking for different table
          // pages.
          const int i = (t * 37 + n * 11) % kFillers;
          Key eKeys[4];
          uint64_t cSize = 0;
          uint32_t count = 0;
          if (h->GetEKeys(fillerCKey(i), &cSize, eKeys, 4, &count) != E_SUCCESS || cSize != 7000u + i ||
              count != uint32_t(i % 3) + 1 || eKeys[count - 1] != fillerEKey(i, count - 1))
            ++wrong;
          char spec[16];
          size_t length = 0;
          uint64_t eSize = 0;
          if (h->GetESpec(fillerEKey(i, 0), spec, sizeof spec, &length, &eSize) != E_SUCCESS ||
              std::string(spec, length) != "z" || eSize != 300u + i)
            ++wrong;
          Key ordered[2] = {fillerEKey(i, 0), files[fi].eKey};
          // The keys are passed in KeyLess order. The swap may change which of the two is the
          // file's, so the check below goes by key and not by position.
          if (!KeyLess()(ordered[0], ordered[1])) std::swap(ordered[0], ordered[1]);
          Key cKeys[2];
          if (h->GetCKeys(ordered, cKeys, 2) != E_SUCCESS) ++wrong;
          for (int k = 0; k < 2; ++k)
            if (cKeys[k] != (ordered[k] == files[fi].eKey ? fileCKey(fi) : fillerCKey(i))) ++wrong;
        }
      });
    }
    // The threads use h, the files and the counter by reference, so they must be finished before
    // the result is read and the handler released.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    h->Release();
  }
}

}  // namespace
}  // namespace kavo
