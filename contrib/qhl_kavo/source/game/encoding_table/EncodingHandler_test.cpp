/*
 * Checks an encoding handler end to end: it looks content keys up in an encoding table, fetches
 * the block-encoded objects behind them from an in-memory store, and decodes or encodes the
 * requested span. A fixture builds the objects and the table, fills the store and creates the
 * handler. Tests then send queries and compare the results with the known plain bytes. Many also
 * inspect the store's recorded queries or captured log lines, so clearing the query list just
 * before the step under test matters.
 */
#include "kavo/encoding/EncodingHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/crv/LogCore.h"
#include "game/encoding/testsupport/KvbeBuilder.h"
#include "game/encoding_table/testsupport/MemoryResidentStore.h"
#include "game/encoding_table/testsupport/TableBuilder.h"
#include "kavo/RefPtr.h"

namespace kavo {
namespace {

using testing::Bytes;
using testing::MemoryResidentStore;
using testing::NumberedKey;

// Collects log text for as long as it lives. The sink holds a raw `this`, so the destructor must
// unregister it before the members go away.
class LogCapture {
 public:
  LogCapture() { crv::log::AddSink(this, 0, nullptr, &LogCapture::Sink); }
  ~LogCapture() { crv::log::RemoveSink(this, nullptr); }
  // Counts matching lines, not occurrences: a line holding the text twice still adds one.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  // Takes the lock because log calls may come from a thread other than the one calling Count.
  static void Sink(void* self, int, const char*, const char* text) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.emplace_back(text);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The store takes and returns byte vectors, while the builders work with string-like Bytes.
std::vector<uint8_t> AsVector(const Bytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// A framed object of `blocks` blocks of `blockSize` plain bytes each.
struct Object {
  Bytes plain;
  Bytes encoded;
  Key eKey;
};
// Each block gets its own seed, `seed + i`, so blocks differ and a read from the wrong block shows
// up in comparisons. The E-key is derived from the finished encoded bytes.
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
// Numbers 1 and 2 are in the fixture's table; the tests use 3 for an entry added later and 9 for a
// key that must stay unknown.
const Key kFileCKey = NumberedKey(1, 16, 0xC0);
const Key kMultiCKey = NumberedKey(2, 16, 0xC0);

// Storage holding one file, a C-key with three E-keys, and the table object,
// itself block-encoded with one block per section.
struct HandlerFixture {
  RefPtr<MemoryResidentStore> store = MemoryResidentStore::Make();
  Object file = MakeObject(3, 65536, 1);
  // Same size but different seeds, so the decoded bytes reveal which of the three encodings was
  // read.
  Object copies[3] = {MakeObject(1, 1000, 10), MakeObject(1, 1000, 11), MakeObject(1, 1000, 12)};
  Key multiEKeys[3];
  Key tableEKey;
  IEncodingHandler* handler = nullptr;

  explicit HandlerFixture(bool cacheReads = true) {
    for (int i = 0; i < 3; ++i) multiEKeys[i] = copies[i].eKey;
    testing::TableLayout l;
    l.specs = {"b:{64K*=n}", "b:{*=n}"};
    l.ownSpec = "b:{*=n}";
    // C-key entries carry plain sizes, whereas the E-key entries below carry encoded sizes and an
    // index into `specs`.
    l.cEntries = {{kFileCKey, file.plain.size(), {file.eKey}},
                  {kMultiCKey, 1000, {multiEKeys[0], multiEKeys[1], multiEKeys[2]}}};
    l.eEntries = {{file.eKey, 0, file.encoded.size()}};
    // One encoded size serves all three, since each copy is a single block of 1000 plain bytes.
    for (const Key& k : multiEKeys) l.eEntries.push_back({k, 1, copies[0].encoded.size()});
    testing::BuiltTable t = testing::BuildEncodingTable(l);
    // Cuts the half-open range [from, to) out of the table. The seven ranges below must follow
    // each other without gaps, or the decoded table would differ from the built one.
    auto section = [&](uint32_t from, uint32_t to) {
      Bytes b(t.bytes.begin() + from, t.bytes.begin() + to);
      return testing::Block{testing::BlockN(b), static_cast<uint32_t>(b.size())};
    };
    std::vector<testing::Block> blocks = {section(0, 22),
                                          section(t.eSpecOffset, t.cIndexOffset),
                                          section(t.cIndexOffset, t.cPagesOffset),
                                          section(t.cPagesOffset, t.eIndexOffset),
                                          section(t.eIndexOffset, t.ePagesOffset),
                                          section(t.ePagesOffset, t.ownSpecOffset),
                                          section(t.ownSpecOffset, static_cast<uint32_t>(t.bytes.size()))};
    Bytes table = testing::ObjectWithTable(blocks);
    tableEKey = testing::EKeyOf(table);
    store->Put(tableEKey, AsVector(table));
    store->Put(file.eKey, AsVector(file.encoded));
    // Of the three encodings of the multi-key C-key only the second is stored.
    store->Put(multiEKeys[1], AsVector(copies[1].encoded));

    EncodingHandlerOptions o;
    o.storage = store.get();
    o.tableCKey = kTableCKey;
    o.tableEKey = tableEKey;
    o.cacheReads = cacheReads;
    // Starts as a failure so that the check passes only if the factory really reports success.
    // ASSERT macros cannot be used in a constructor, so a failed creation does not stop the test
    // here.
    Error e = E_FAILURE;
    handler = CreateEncodingHandler(o, &e);
    EXPECT_EQ(e, E_SUCCESS);
  }
  // The handler was given a raw storage pointer. Releasing it in the destructor body comes before
  // `store` is destroyed as a member.
  ~HandlerFixture() {
    if (handler) handler->Release();
  }
  QueryResult Read(const Key& key, FileSpan span, void* out, uint32_t flags = 0, uint32_t kind = QA_READ_DATA) {
    QueryParams p;
    p.kind = kind;
    p.key = key;
    p.span = span;
    p.data = out;
    p.flags = flags;
    return handler->Query(p);
  }
};

TEST(EncodingHandlerTest, ReadsFileByCKeyInPieces) {
  HandlerFixture f;
  ASSERT_NE(f.handler, nullptr);
  const size_t size = f.file.plain.size();
  std::string got(size, '\0');
  // The file has 196608 bytes, so this makes 40 reads. The one at 65000 crosses the block boundary
  // at 65536, and the last, at 195000, asks for 5000 with only 1608 left in both file and buffer,
  // so the handler must clip it.
  for (size_t off = 0; off < size; off += 5000) {
    QueryResult r = f.Read(kFileCKey, {off, 5000}, got.data() + off);
    ASSERT_EQ(r.error, E_SUCCESS) << off;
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
  // Starting exactly at the end is an empty success, not an error.
  r = f.Read(kFileCKey, {c, 100}, buf);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);

  f.store->ClearQueries();
  // The size of a C-key must be answered without any storage query; by E-key the same question is
  // refused.
  r = f.Read(kFileCKey, kWholeKeySpan, nullptr, 0, QA_READ_MAXSIZE);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, c);
  EXPECT_TRUE(f.store->Queries().empty());
  EXPECT_EQ(f.Read(f.file.eKey, kWholeKeySpan, nullptr, QF_EKEY, QA_READ_MAXSIZE).error, E_UNSUPPORTED_QUERY_TYPE);

  // Raw queries reach storage unchanged, even with a C-key.
  r = f.Read(kFileCKey, {0, 10}, buf, QF_RAW_EKEY);
  EXPECT_EQ(r.error, E_NOT_FOUND);
  ASSERT_EQ(f.store->Queries().size(), 1u);
  EXPECT_EQ(f.store->Queries()[0].key, kFileCKey);
}

TEST(EncodingHandlerTest, ByEKeyAndMissingEntries) {
  HandlerFixture f;
  char buf[64];
  // Offset 70000 lies 4464 bytes into the second block.
  QueryResult r = f.Read(f.file.eKey, {70000, 64}, buf, QF_EKEY);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(std::string(buf, 64), f.file.plain.substr(70000, 64));
  EXPECT_EQ(f.Read(NumberedKey(9, 16, 0xC0), {0, 1}, buf).error, E_NOT_FOUND);
  // Stored nowhere: storage's not-found becomes not-available except by E-key.
  Key absent = NumberedKey(100, 16, 0xE0);
  EXPECT_EQ(f.Read(absent, {0, 1}, buf, QF_EKEY).error, E_NOT_FOUND);
}

TEST(EncodingHandlerTest, SecondBlockServedFromBlockCache) {
  HandlerFixture f;
  std::string a(1000, '\0'), b(1000, '\0');
  ASSERT_EQ(f.Read(kFileCKey, {0, 1000}, a.data()).error, E_SUCCESS);
  f.store->ClearQueries();
  // Both spans lie in the first 65536-byte block, so the second read must cause no storage
  // traffic.
  ASSERT_EQ(f.Read(kFileCKey, {1000, 1000}, b.data()).error, E_SUCCESS);
  EXPECT_TRUE(f.store->Queries().empty());
  EXPECT_EQ(a + b, f.file.plain.substr(0, 2000));
}

TEST(EncodingHandlerTest, MultipleEKeysPreferTheLocalOne) {
  HandlerFixture f;
  std::string buf(1000, '\0');
  QueryResult r = f.Read(kMultiCKey, {0, 1000}, buf.data());
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(buf, f.copies[1].plain);
  f.store->ClearQueries();
  ASSERT_EQ(f.Read(kMultiCKey, {0, 1000}, buf.data()).error, E_SUCCESS);
  // The remembered index starts with the second E-key.
  std::vector<QueryParams> q = f.store->Queries();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0].key, f.multiEKeys[1]);
}

TEST(EncodingHandlerTest, CorruptBlockFailsAndIsInvalidated) {
  HandlerFixture f;
  LogCapture log;
  // A byte inside the second block's payload.
  const uint64_t stored = f.file.encoded.size();
  // Counting back from the end skips the third block's 65536 payload bytes, so the header size
  // need not be known here.
  const uint64_t offset = stored - 65536 - 100;
  f.store->CorruptByte(f.file.eKey, offset);
  std::string buf(1000, '\0');
  QueryResult r = f.Read(kFileCKey, {65536 + 10, 1000}, buf.data());
  EXPECT_EQ(r.error, E_DATA_ERROR);
  EXPECT_EQ(log.Count("invalidating bad block 1"), 1);
  EXPECT_EQ(log.Count("|action=invalidate_bad_block|key="), 1);
  EXPECT_EQ(log.Count("|blockIndex=1|logicalBlockOffset=65536|"), 1);
  EXPECT_FALSE(f.store->IsResident(f.file.eKey, {offset, 1}));
  // The last byte belongs to the third block, which must survive the invalidation of its
  // neighbour.
  EXPECT_TRUE(f.store->IsResident(f.file.eKey, {stored - 1, 1}));
}

TEST(EncodingHandlerTest, InvalidateEKeyForms) {
  HandlerFixture f;
  auto* h = static_cast<EncodingHandler*>(f.handler);
  LogCapture log;
  const uint64_t size = f.file.encoded.size();
  // The last two arguments select the action: equal sizes drop residency, differing sizes
  // re-allocate, and two zeros delete the key. Deletion comes last because it removes the key the
  // other forms need.
  EXPECT_EQ(h->InvalidateEKey(f.file.eKey, 0, size, size), E_SUCCESS);
  EXPECT_FALSE(f.store->IsResident(f.file.eKey, {0, 1}));
  EXPECT_EQ(log.Count("|action=make_non_resident|key="), 1);
  EXPECT_EQ(h->InvalidateEKey(f.file.eKey, 0, size + 5, size), E_SUCCESS);
  EXPECT_EQ(log.Count("re-allocating E-key"), 1);
  EXPECT_EQ(log.Count("|type=realloc"), 1);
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
  // 196608 / 3 is 65536, so each piece is exactly one block.
  const size_t piece = plain.size() / 3;
  for (size_t i = 0; i < 3; ++i) {
    QueryParams p;
    p.kind = QA_WRITE_DATA | (i == 0 ? static_cast<uint32_t>(QA_ALLOC_KEY) : 0u);
    p.key = cKey;
    p.maxSize = plain.size();
    p.span = {i * piece, i == 2 ? plain.size() - 2 * piece : piece};
    // `plain` is const, so the handler may only read through this pointer.
    p.data = const_cast<char*>(plain.data() + i * piece);
    ASSERT_EQ(f.handler->Query(p).error, E_SUCCESS) << i;
  }
  std::vector<QueryParams> q = f.store->Queries();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q.front().kind, uint32_t{QA_ALLOC_KEY | QA_WRITE_DATA});
  // The caller passed the plain size, yet storage must be asked to allocate the encoded size.
  EXPECT_EQ(q.front().maxSize, f.file.encoded.size());
  EXPECT_EQ(q.back().span.offset, 0u);
  EXPECT_EQ(f.store->Bytes(f.file.eKey), AsVector(f.file.encoded));
}

TEST(EncodingHandlerTest, WriteFaults) {
  HandlerFixture f;
  LogCapture log;
  QueryParams p;
  p.kind = QA_ALLOC_KEY;
  p.key = kFileCKey;
  // The table records 196608 bytes for this key, so a size of 5 is rejected.
  p.maxSize = 5;
  p.span = {0, 5};
  EXPECT_EQ(f.handler->Query(p).error, E_INVALID_ARGUMENT);
  EXPECT_EQ(log.Count("Allocation failed because of the mismatched size"), 1);
  char data[4] = {};
  p.kind = QA_WRITE_DATA;
  p.span = {100, 4};
  p.data = data;
  EXPECT_EQ(f.handler->Query(p).error, E_FAILURE);
  // Only the flag changes from the previous query, yet the error differs.
  p.flags = QF_NOT_RESIDENT;
  EXPECT_EQ(f.handler->Query(p).error, E_UNSUPPORTED_QUERY_TYPE);
}

TEST(EncodingHandlerTest, SixteenThreadsReadAtOnce) {
  for (bool cacheReads : {true, false}) {
    HandlerFixture f(cacheReads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      // `t` is captured by value because the loop keeps changing it; the rest is by reference,
      // which holds as the threads are joined before `f` goes.
      threads.emplace_back([&, t] {
        std::string buf(3000, '\0');
        for (int n = 0; n < 20; ++n) {
          // The modulus 193608 keeps each 3000-byte span inside the file. Thread 8 starts at 63352
          // and so crosses into the second block.
          uint64_t off = (uint64_t(t) * 7919 + n * 10007) % (f.file.plain.size() - 3000);
          QueryResult r = f.Read(kFileCKey, {off, 3000}, buf.data());
          if (r.error != E_SUCCESS || r.bytes != 3000 || buf != f.file.plain.substr(off, 3000)) ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << cacheReads;
  }
}

}  // namespace
}  // namespace kavo
