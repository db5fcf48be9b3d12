/*
 * Runs EncodingTable lookups, enumeration and creation against serialized tables that
 * BuildEncodingTable makes and a MemoryResidentStore serves. Most cases start from a Fixture,
 * which puts the built bytes into the store and leaves creation to the test, so bytes or
 * availability can be altered first. The store records its queries, and tests read that record to
 * tell answers that needed a page from answers that did not. Expected values come from the
 * arithmetic in SampleLayout, so changing its formulas changes the numbers throughout.
 */
#include "kavo/encoding/EncodingTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/game/encoding_table/testsupport/MemoryResidentStore.h"
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::BuildEncodingTable;
using testing::BuiltTable;
using testing::MemoryResidentStore;
using testing::NumberedKey;
using testing::TableLayout;

using test::LogCapture;

Key CKey(uint64_t n) { return NumberedKey(n, 16, 0xC0); }
Key EKey(uint64_t n) { return NumberedKey(n, 16, 0xE0); }

// 200 C-keys 10, 20, ... (2000); C-key 10*i has (i % 5) + 1 E-keys EKey(1000*i + j).
// Every E-key has spec i % 3 and E-size 100 + i.
TableLayout SampleLayout() {
  TableLayout l;
  l.specs = {"n", "z", "b:{16K*=z}"};
  l.ownSpec = "b:{1K*=n}";
  // For i = 3 this gives C-key 30 with size 5003 and four E-keys, 3000 to 3003, each with spec 0
  // and E-size 103. Stepping C-keys by ten, and E-keys by a thousand per C-key, leaves gaps that
  // the missing-key tests probe.
  for (uint64_t i = 1; i <= 200; ++i) {
    testing::TableCEntry c;
    c.cKey = CKey(10 * i);
    c.cSize = 5000 + i;
    for (uint64_t j = 0; j < (i % 5) + 1; ++j) {
      c.eKeys.push_back(EKey(1000 * i + j));
      l.eEntries.push_back({EKey(1000 * i + j), static_cast<uint32_t>(i % 3), 100 + i});
    }
    l.cEntries.push_back(c);
  }
  return l;
}

// The table's own keys. Neither occurs in SampleLayout, so an answer for them cannot come from a
// page entry.
const Key kTableCKey = NumberedKey(0xAAAA, 16, 0x11);
const Key kTableEKey = NumberedKey(0xBBBB, 16, 0x22);

// Members are destroyed in reverse order, so the table goes before the store it was created on.
struct Fixture {
  Corvanta::Lock::RefPtr<MemoryResidentStore> store = MemoryResidentStore::Make();
  BuiltTable built;
  std::unique_ptr<EncodingTable> table;

  explicit Fixture(TableLayout layout = SampleLayout()) : built(BuildEncodingTable(std::move(layout))) {
    store->Put(kTableCKey, built.bytes);
  }
  // The default cSize, the largest 64-bit value, is accepted whatever the stored length, whereas a
  // concrete size that differs from it is refused (see CreationFailures).
  Error Create(uint64_t cSize = ~uint64_t{0}, uint64_t eSize = 0, const Key& eKey = Key()) {
    return EncodingTable::Create(table, store.Get(), kTableCKey, eKey, 0, cSize, eSize);
  }
  // Recognises a C-page read by its offset and its exact page size, which leaves out the header
  // and index reads that precede the pages. The filter does not look at which section the span
  // belongs to, so use it around GetEKeys calls only, and clear the queries first when an absolute
  // count is wanted.
  size_t PageReads() const {
    size_t n = 0;
    for (const QueryParams& q : store->Queries())
      if (q.key == kTableCKey && (q.kind & QA_READ_DATA) && q.span.offset >= built.cPagesOffset &&
          q.span.size == built.cPageSize)
        ++n;
    return n;
  }
};

TEST(EncodingTableTest, AnswersEveryLookupKind) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  EXPECT_EQ(f.table->cKeySize(), 16u);
  EXPECT_EQ(f.table->eKeySize(), 16u);
  EXPECT_EQ(f.table->GetTotalSize(), f.built.bytes.size());
  EXPECT_STREQ(f.table->GetOwnSpec(), "b:{1K*=n}");
  // With more than three C pages, lookups have to choose a page through the index, and page 1
  // exists for the corruption test.
  ASSERT_GT(f.built.cPageCount, 3u);

  // These indexes cover each of the three specs and give 2, 3, 4 and 1 E-keys. For i = 57 that
  // means C-size 5057, three E-keys from 57000, spec 57 % 3 = 0, which is "n", and E-size 157.
  for (uint64_t i : {1u, 57u, 123u, 200u}) {
    uint64_t cSize = 0;
    Key eKeys[8];
    uint32_t count = 0;
    ASSERT_EQ(f.table->GetEKeys(CKey(10 * i), &cSize, eKeys, 8, &count), E_SUCCESS) << i;
    EXPECT_EQ(cSize, 5000 + i);
    ASSERT_EQ(count, (i % 5) + 1);
    for (uint32_t j = 0; j < count; ++j) EXPECT_EQ(eKeys[j], EKey(1000 * i + j));

    char spec[64];
    size_t len = 0;
    uint64_t eSize = 0;
    ASSERT_EQ(f.table->GetESpec(EKey(1000 * i), spec, sizeof spec, &len, &eSize), E_SUCCESS);
    const char* want[] = {"n", "z", "b:{16K*=z}"};
    EXPECT_STREQ(spec, want[i % 3]);
    EXPECT_EQ(len, std::strlen(want[i % 3]));
    EXPECT_EQ(eSize, 100 + i);
  }
}

TEST(EncodingTableTest, MissingKeys) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  // Creation itself queries the store, so its queries are dropped before checking that a lookup
  // made none.
  f.store->ClearQueries();
  uint64_t cSize = 0;
  Key eKeys[8];
  // Starts non-zero so that the later check proves a failed lookup resets the count to 0.
  uint32_t count = 9;
  // Below the first page: answered without a read.
  EXPECT_EQ(f.table->GetEKeys(CKey(5), &cSize, eKeys, 8, &count), E_NOT_FOUND);
  EXPECT_TRUE(f.store->Queries().empty());
  EXPECT_EQ(count, 0u);
  // Between two entries, and past the last entry.
  EXPECT_EQ(f.table->GetEKeys(CKey(15), &cSize, eKeys, 8, &count), E_NOT_FOUND);
  EXPECT_EQ(f.table->GetEKeys(CKey(5000), &cSize, eKeys, 8, &count), E_NOT_FOUND);
  uint64_t eSize = 7;
  // i = 3 owns E-keys 3000 to 3003, so 3004 falls in the gap before 4000. EKey(1) sorts before the
  // first sample key, 1000.
  EXPECT_EQ(f.table->GetESize(EKey(1000 * 3 + 4), &eSize), E_NOT_FOUND);
  EXPECT_EQ(f.table->GetESize(EKey(1), &eSize), E_NOT_FOUND);
}

TEST(EncodingTableTest, ArgumentFaults) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  LogCapture log;
  uint32_t count = 0;
  uint64_t size = 0;
  EXPECT_EQ(f.table->GetEKeys(CKey(10), &size, nullptr, 1, &count), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("Couldn't support the Null eKeys"));
  Key shortKey = NumberedKey(10, 9);
  Key out[2];
  EXPECT_EQ(f.table->GetEKeys(shortKey, &size, out, 2, &count), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("Key size is mismatched for getting eKeys: 9!=16(CKey: "));
  size_t len = 0;
  EXPECT_EQ(f.table->GetESpec(EKey(1000), nullptr, 5, &len, &size), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("eSpec is Null"));
  // A null buffer with capacity 0 is a permitted way to ask without copying, so here the complaint
  // is about the key size and not the buffer.
  EXPECT_EQ(f.table->GetESpec(shortKey, nullptr, 0, &len, &size), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("Key size is mismatched for getting eSpec - 9!=16"));
}

TEST(EncodingTableTest, LookupCacheHoldsOnlyCompleteShortAnswers) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  Key keys[8];
  uint64_t size = 0;
  uint32_t count = 0;
  const Key three = CKey(20);  // i = 2: three E-keys
  f.store->ClearQueries();
  // Too little room is not an error: two keys are written and count reports the full three.
  // Callers must compare count with their capacity before reading the array.
  ASSERT_EQ(f.table->GetEKeys(three, &size, keys, 2, &count), E_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(keys[1], EKey(2001));
  // The complete answer costs a second page read and is then cached, so the identical call that
  // follows adds none.
  ASSERT_EQ(f.table->GetEKeys(three, &size, keys, 3, &count), E_SUCCESS);
  EXPECT_EQ(f.PageReads(), 2u);  // the short answer was not cached
  ASSERT_EQ(f.table->GetEKeys(three, &size, keys, 3, &count), E_SUCCESS);
  EXPECT_EQ(f.PageReads(), 2u);
  EXPECT_EQ(keys[2], EKey(2002));

  const Key five = CKey(40);  // i = 4: five E-keys
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.table->GetEKeys(five, &size, keys, 8, &count), E_SUCCESS);
  EXPECT_EQ(count, 5u);
  // Two earlier reads plus one for each of the three calls: an answer of five E-keys is not cached
  // even when it is complete.
  EXPECT_EQ(f.PageReads(), 5u);

  // Four more C-keys evict the oldest entry (the three-key one).
  for (uint64_t i : {1u, 6u, 11u, 16u}) ASSERT_EQ(f.table->GetEKeys(CKey(10 * i), &size, keys, 8, &count), E_SUCCESS);
  // The loop's C-keys have i % 5 == 1, hence two E-keys each, short enough to be cached. CKey(160)
  // is i = 16, the last one stored, so it must still be held, while the three-key answer needs one
  // new read.
  size_t before = f.PageReads();
  ASSERT_EQ(f.table->GetEKeys(CKey(160), &size, keys, 8, &count), E_SUCCESS);
  EXPECT_EQ(f.PageReads(), before);
  ASSERT_EQ(f.table->GetEKeys(three, &size, keys, 8, &count), E_SUCCESS);
  EXPECT_EQ(f.PageReads(), before + 1);
}

TEST(EncodingTableTest, CorruptPageIsInvalidatedAndReadAgain) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  LogCapture log;
  const uint64_t pageOffset = f.built.cPagesOffset + f.built.cPageSize;  // page 1
  // Damaged after creation, so the fault can only surface when a lookup reads the page and
  // compares it with the MD5 in the index.
  f.store->CorruptByte(kTableCKey, pageOffset + 100);
  // A C-key on page 1: first key of that page from the builder's order.
  Key onPage1;
  {
    // An index entry is a 16-byte first key followed by a 16-byte page MD5, so entry 1 starts 32
    // bytes in.
    const uint8_t* idx = f.built.bytes.data() + f.built.cIndexOffset + (16 + 16);
    onPage1 = Key(idx, 16);
  }
  f.store->ClearQueries();
  Key keys[8];
  uint64_t size = 0;
  uint32_t count = 0;
  EXPECT_EQ(f.table->GetEKeys(onPage1, &size, keys, 8, &count), E_DATA_ERROR);
  bool invalidated = false;
  // Invalidation shows up as a write query with no data and the not-resident flag. The result is
  // assigned, not accumulated, so the last such query must name exactly the damaged page.
  for (const QueryParams& q : f.store->Queries())
    if ((q.kind & QA_WRITE_DATA) && !q.data && (q.flags & QF_NOT_RESIDENT))
      invalidated = q.key == kTableCKey && q.span == FileSpan{pageOffset, f.built.cPageSize};
  EXPECT_TRUE(invalidated);
  EXPECT_FALSE(f.store->IsResident(kTableCKey, {pageOffset, f.built.cPageSize}));
  EXPECT_TRUE(log.Contains("|action=make_non_resident|key="));
  EXPECT_TRUE(log.Contains("|span={offset=" + std::to_string(pageOffset) + ",size=1024}|hash1="));
  EXPECT_TRUE(log.Contains("|hash2="));

  // Storage "fetches" the page again; the next lookup reads it afresh.
  f.store->Put(kTableCKey, f.built.bytes);
  // The same table object recovers once the bytes are good again, so a failed page check must not
  // be remembered.
  EXPECT_EQ(f.table->GetEKeys(onPage1, &size, keys, 8, &count), E_SUCCESS);
}

TEST(EncodingTableTest, EPageEndsAtTerminatorAndChecksSpecNumbers) {
  TableLayout l;
  l.specs = {"n", "z"};
  l.eEntries = {{EKey(1), 0, 11}, {EKey(2), 1, 22}, {EKey(3), 0, 33}};
  l.cEntries = {{CKey(1), 9, {EKey(1)}}};
  BuiltTable built = BuildEncodingTable(l);
  // Turn EKey(2)'s spec number into the terminator, then EKey(3)'s into 2
  // (one past the last spec).
  const uint32_t entry = 16 + 9;
  // An E entry takes 25 bytes: the 16-byte key, a 4-byte spec number and 5 more bytes. EKey(2)
  // therefore starts at 25 with its spec number at 41, and EKey(3) starts at 50 with its number at
  // 66.
  std::vector<uint8_t> ended = built.bytes;
  std::memset(ended.data() + built.ePagesOffset + entry + 16, 0xFF, 4);
  std::vector<uint8_t> outOfRange = built.bytes;
  // The spec number is big-endian, so setting its last byte turns 0 into 2. With two specs, only 0
  // and 1 are valid.
  outOfRange[built.ePagesOffset + 2 * entry + 16 + 3] = 2;
  for (auto* bytes : {&ended, &outOfRange}) {
    // The index MD5 must match the edited page.
    uint8_t* md5 = bytes->data() + built.eIndexOffset + 16;
    // Without a fresh MD5 the lookup would fail the page check and never reach the edited entries.
    ComputeMD5(md5, bytes->data() + built.ePagesOffset, built.ePageSize);
  }
  // Entries ahead of the edit still resolve. Behind the terminator EKey(3) counts as absent
  // although its bytes are intact, and a spec number out of range fails the lookup of that entry
  // without harming EKey(2).
  struct Case {
    std::vector<uint8_t>* bytes;
    uint64_t key;
    Error want;
  } cases[] = {{&ended, 1, E_SUCCESS},
               {&ended, 3, E_NOT_FOUND},
               {&outOfRange, 2, E_SUCCESS},
               {&outOfRange, 3, E_INTERNAL_DATA_ERROR}};
  for (const Case& c : cases) {
    auto store = MemoryResidentStore::Make();
    store->Put(kTableCKey, *c.bytes);
    std::unique_ptr<EncodingTable> t;
    ASSERT_EQ(EncodingTable::Create(t, store.Get(), kTableCKey, Key(), 0, ~uint64_t{0}, 0), E_SUCCESS);
    uint64_t eSize = 0;
    EXPECT_EQ(t->GetESize(EKey(c.key), &eSize), c.want) << c.key;
  }
}

TEST(EncodingTableTest, SpecBufferMustHoldTheTerminator) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  const Key k = EKey(2000);  // i = 2: spec "b:{16K*=z}"
  // The spec is exactly 10 characters, so this buffer is one byte short of holding the terminator.
  char spec[10];
  size_t len = 0;
  uint64_t eSize = 0;
  EXPECT_EQ(f.table->GetESpec(k, spec, 10, &len, &eSize), E_INSUFFICIENT_CAPACITY);
  // The length excludes the terminator, so a caller needs len + 1 bytes to retry. The E-size is
  // delivered despite the error.
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(eSize, 102u);
  eSize = 0;
  EXPECT_EQ(f.table->GetESize(k, &eSize), E_SUCCESS);
  EXPECT_EQ(eSize, 102u);
}

TEST(EncodingTableTest, OwnEKeyAnswersOwnSpecAndSizes) {
  Fixture f;
  // Only the length of this blob matters. Its zero bytes would not pass as a table header, so the
  // table has to be read through the C-key.
  f.store->Put(kTableEKey, std::vector<uint8_t>(4321, 0));
  LogCapture log;
  // E-size 0 leaves the size unknown, which forces the storage query checked at the end.
  ASSERT_EQ(f.Create(~uint64_t{0}, 0, kTableEKey), E_SUCCESS);
  char spec[64];
  size_t len = 0;
  uint64_t eSize = 0;
  ASSERT_EQ(f.table->GetESpec(kTableEKey, spec, sizeof spec, &len, &eSize), E_SUCCESS);
  EXPECT_STREQ(spec, "b:{1K*=n}");
  EXPECT_EQ(eSize, 4321u);  // asked of storage
  uint64_t cSize = 0;
  Key keys[1];
  uint32_t count = 0;
  ASSERT_EQ(f.table->GetEKeys(kTableCKey, &cSize, keys, 1, &count), E_SUCCESS);
  EXPECT_EQ(keys[0], kTableEKey);
  // For the table's own C-key the content size is the length of the table's bytes.
  EXPECT_EQ(cSize, f.built.bytes.size());
  bool sizeAsked = false;
  for (const QueryParams& q : f.store->Queries())
    sizeAsked |= q.key == kTableEKey && q.kind == QA_READ_MAXSIZE && (q.flags & QF_RAW_EKEY) && (q.flags & QF_NO_PATCH);
  EXPECT_TRUE(sizeAsked);
}

TEST(EncodingTableTest, HeaderChecks) {
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {{"magic", 1, 'M'},        {"version 2", 2, 2}, {"E-key size 0", 4, 0},  {"E-key size 33", 4, 33},
               {"C-key size 24", 3, 24}, {"reserved", 17, 1}, {"C page size 0", 5, 0}, {"E page count huge", 13, 0x7F}};
  for (const Case& c : cases) {
    Fixture f;
    std::vector<uint8_t> bytes = f.built.bytes;
    bytes[c.offset] = c.value;
    // The C page size is a two-byte big-endian count of KiB. At 1024 bytes it is stored as 0, 1,
    // so the low byte must be cleared too to make it zero.
    if (c.offset == 5) bytes[6] = 0;
    f.store->Put(kTableCKey, bytes);
    LogCapture log;
    EXPECT_EQ(f.Create(), E_INTERNAL_DATA_ERROR) << c.name;
    EXPECT_FALSE(f.table) << c.name;
    EXPECT_TRUE(log.Contains("failed to load the header of the encoding table")) << c.name;
  }
}

TEST(EncodingTableTest, PageCountTimesSizeBeyond32BitsIsRefused) {
  Fixture f;
  // Bytes 5 and 6 hold the page size in KiB and bytes 9 to 12 the big-endian page count. The
  // edited header claims 65535 KiB times 65536 pages, just under 4 TiB, far more than the stored
  // bytes.
  std::vector<uint8_t> bytes = f.built.bytes;
  // 0xFFFF KiB pages times 0x10000 pages wraps to a small 32-bit product.
  bytes[5] = 0xFF;
  bytes[6] = 0xFF;
  bytes[9] = 0;
  bytes[10] = 1;
  bytes[11] = 0;
  bytes[12] = 0;
  f.store->Put(kTableCKey, bytes);
  EXPECT_EQ(f.Create(), E_INTERNAL_DATA_ERROR);
}

TEST(EncodingTableTest, CreationFailures) {
  {
    LogCapture log;
    std::unique_ptr<EncodingTable> t;
    EXPECT_EQ(EncodingTable::Create(t, nullptr, kTableCKey, Key(), 0, 0, 0), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("The input handler is missing for creating EncodingTable"));
  }
  {
    Fixture f;
    LogCapture log;
    EXPECT_EQ(f.Create(f.built.bytes.size() + 1, 99), E_DATA_ERROR);
    EXPECT_TRUE(log.Contains("mismatch in specified encoding table size"));
    EXPECT_FALSE(f.table);
  }
  {
    Fixture f;
    // The storage error must reach the caller unchanged, not as a data error.
    f.store->SetNotAvailable(kTableCKey, true);
    EXPECT_EQ(f.Create(), E_NOT_AVAILABLE);
  }
  {
    Fixture f;
    std::vector<uint8_t> bytes = f.built.bytes;
    // The header still promises the pages, so the shortfall has to be caught at creation and not
    // at the first lookup.
    bytes.resize(f.built.ePagesOffset);  // pages cut off
    f.store->Put(kTableCKey, bytes);
    EXPECT_EQ(f.Create(), E_INTERNAL_DATA_ERROR);
  }
  {
    Fixture f;
    // Two equal first keys in the C-page index.
    std::vector<uint8_t> bytes = f.built.bytes;
    // Index entries are 32 bytes apart. Copying only the 16-byte key leaves entry 1 with its own
    // MD5, so the repeated first key is the sole defect.
    std::memcpy(bytes.data() + f.built.cIndexOffset + 32, bytes.data() + f.built.cIndexOffset, 16);
    f.store->Put(kTableCKey, bytes);
    EXPECT_EQ(f.Create(), E_INTERNAL_DATA_ERROR);
  }
}

TEST(EncodingTableTest, EmptyTableAnswersOnlyExtraEntries) {
  auto store = MemoryResidentStore::Make();
  std::unique_ptr<EncodingTable> t;
  // An empty C-key creates a table with no stored content, and key sizes stay unset until AddEntry
  // supplies the first pair.
  ASSERT_EQ(EncodingTable::Create(t, store.Get(), Key(), Key(), 0, 0, 0), E_SUCCESS);
  uint64_t size = 0;
  uint32_t count = 0;
  Key keys[2];
  // An empty key matches the unset key size and is merely not found, while a 16-byte key is a size
  // mismatch.
  EXPECT_EQ(t->GetEKeys(Key(), &size, keys, 2, &count), E_NOT_FOUND);
  EXPECT_EQ(t->GetEKeys(CKey(1), &size, keys, 2, &count), E_INVALID_ARGUMENT);
  size_t length = 0;
  EXPECT_EQ(t->GetESpec(EKey(1), nullptr, 0, &length, &size), E_NOT_AVAILABLE);  // no E-key size yet
  Key c[1];
  EXPECT_EQ(t->GetCKeys(keys, c, 1), E_INVALID_ARGUMENT);

  // The first pair fixes both key sizes at 16 bytes for later entries and lookups.
  EXPECT_TRUE(t->AddEntry(CKey(1), EKey(1), 10, 20, "n"));
  EXPECT_TRUE(t->AddEntry(CKey(2), EKey(2), 30, 40, nullptr));
  // A third C-key is refused even though its sizes fit, yet an existing C-key can still be updated
  // afterwards.
  EXPECT_FALSE(t->AddEntry(CKey(3), EKey(3), 1, 1, nullptr));
  EXPECT_FALSE(t->AddEntry(CKey(1), NumberedKey(1, 9), 1, 1, nullptr));  // E-key size fixed now
  ASSERT_TRUE(t->AddEntry(CKey(1), EKey(5), 11, 21, nullptr));           // update keeps its encoding spec
  ASSERT_EQ(t->GetEKeys(CKey(1), &size, keys, 2, &count), E_SUCCESS);
  EXPECT_EQ(keys[0], EKey(5));
  EXPECT_EQ(size, 11u);
  char spec[8];
  size_t len = 0;
  EXPECT_EQ(t->GetESpec(EKey(5), spec, sizeof spec, &len, &size), E_SUCCESS);
  EXPECT_STREQ(spec, "n");
  EXPECT_EQ(size, 21u);
  // EKey(2) was added without a spec: the entry is known and its size is filled in, but the spec
  // is not available. An unknown E-key gives E_NOT_FOUND instead.
  EXPECT_EQ(t->GetESpec(EKey(2), spec, sizeof spec, &len, &size), E_NOT_AVAILABLE);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(t->GetESize(EKey(2), &size), E_SUCCESS);
  EXPECT_EQ(t->GetESpec(EKey(7), spec, sizeof spec, &len, &size), E_NOT_FOUND);
}

TEST(EncodingTableTest, GetCKeys) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  ASSERT_TRUE(f.table->AddEntry(CKey(7), EKey(7), 1, 1, nullptr));
  // Inputs must be in strictly ascending order. They mix an added entry, two keys from the pages
  // and 3009, which no C-key owns because i = 3 stops at 3003.
  Key in[] = {EKey(7), EKey(1000 * 3 + 1), EKey(1000 * 3 + 9), EKey(1000 * 200 + 0)};
  Key out[4];
  // Preset so that the check for an empty result proves a miss clears its slot.
  out[2] = CKey(1);
  ASSERT_EQ(f.table->GetCKeys(in, out, 4), E_SUCCESS);
  EXPECT_EQ(out[0], CKey(7));
  EXPECT_EQ(out[1], CKey(30));
  EXPECT_TRUE(out[2].IsEmpty());
  EXPECT_EQ(out[3], CKey(2000));

  LogCapture log;
  // A repeated key counts as unsorted.
  Key twice[] = {EKey(1001), EKey(1001)};
  EXPECT_EQ(f.table->GetCKeys(twice, out, 2), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("The input Ekey doesn't be sorted correctly for getting cKeys"));
  EXPECT_EQ(f.table->GetCKeys(in, nullptr, 4), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("No input buffer for saving the result cKeys"));
  EXPECT_EQ(f.table->GetCKeys(in, out, 0), E_SUCCESS);
}

TEST(EncodingTableTest, Enumeration) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  ASSERT_TRUE(f.table->AddEntry(CKey(1), EKey(1), 3, 4, "n"));
  std::vector<Key> eKeys;
  ASSERT_EQ(f.table->EnumerateEKeys([&](const Key& k) {
    eKeys.push_back(k);
    return true;
  }),
            E_SUCCESS);
  // Each run of five C-keys contributes 1 + 2 + 3 + 4 + 5 = 15 E-keys, and 40 runs make 600. The
  // added pair is the extra one.
  ASSERT_EQ(eKeys.size(), 1u + 600u);  // 200 C-keys with 1..5 E-keys each, 3 on average
  EXPECT_EQ(eKeys[0], EKey(1));
  EXPECT_EQ(eKeys[1], EKey(1000));

  int seen = 0;
  uint64_t sizes = 0;
  ASSERT_EQ(f.table->EnumerateEntries(
                [&](const Key&, const Key&, uint64_t, uint64_t eSize, const char* spec) {
                  ++seen;
                  sizes += eSize;
                  // Returning false stops the enumeration, so E_SUCCESS also proves that each
                  // entry came with a spec.
                  return spec != nullptr;
                },
                true),
            E_SUCCESS);
  EXPECT_EQ(seen, 601);
  // The smallest E-size in the pages is 101, so 600 entries must exceed this bound.
  EXPECT_GT(sizes, 600u * 100u);
  seen = 0;
  // The tenth call returns false. The enumeration must report E_CANCEL and make no further call.
  EXPECT_EQ(f.table->EnumerateEKeys([&](const Key&) { return ++seen < 10; }), E_CANCEL);
  EXPECT_EQ(seen, 10);
}

TEST(EncodingTableTest, ManyThreadsLookUpAtOnce) {
  Fixture f;
  ASSERT_EQ(f.Create(), E_SUCCESS);
  // Workers only count mismatches here, and the single assertion runs after they have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, t] {
      for (uint64_t n = 0; n < 300; ++n) {
        // 7 shares no factor with 200, so each thread visits all 200 indexes within its first 200
        // steps, from a starting point of its own.
        uint64_t i = 1 + (n * 7 + t * 13) % 200;
        Key keys[8];
        uint64_t cSize = 0;
        uint32_t count = 0;
        // The order of the conditions matters: count is verified before it indexes keys, so count
        // - 1 stays within 0 to 4.
        if (f.table->GetEKeys(CKey(10 * i), &cSize, keys, 8, &count) != E_SUCCESS || cSize != 5000 + i ||
            count != (i % 5) + 1 || keys[count - 1] != EKey(1000 * i + count - 1))
          ++wrong;
        uint64_t eSize = 0;
        if (f.table->GetESize(EKey(1000 * i), &eSize) != E_SUCCESS || eSize != 100 + i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavo
