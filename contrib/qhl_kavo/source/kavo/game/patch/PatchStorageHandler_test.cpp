/*
 * Checks the small-object store that CreatePatchStorageHandler puts in front of another handler.
 * Each test builds a fresh Store whose lower handler is a MemoryHandler. That handler logs the
 * queries that reach it, so an empty log proves that the store kept an object to itself. Objects
 * go in through Put, come back through Read and leave through Drop, all of them single queries on
 * the upper handler.
 */
#include "kavo/patch/PatchStorageHandler.h"

#include <gtest/gtest.h>

#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"

namespace kavo {
namespace {

using testing::Bytes;
using testing::MakeKey;
using testing::MemoryHandler;

// The order of the members matters: below is made first because the initializer of handler passes
// it on.
struct Store {
  Corvanta::Lock::RefPtr<MemoryHandler> below = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<PatchStorageHandler> handler =
      Corvanta::Lock::RefPtr<PatchStorageHandler>::Adopt(CreatePatchStorageHandler(below.Get(), nullptr));

  QueryResult Put(const Key& key, Bytes data) {
    QueryParams q;
    q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
    q.key = key;
    q.maxSize = data.size();
    q.span = {0, data.size()};
    q.data = data.data();
    return handler->Query(q);
  }
  QueryResult Read(const Key& key, Bytes& out, FileSpan span = kWholeKeySpan) {
    // 600 bytes hold the largest object read back here, 513 bytes, so a whole-key read fits. The
    // resize afterwards cuts the buffer to what was delivered.
    out.assign(600, '\0');
    QueryParams q;
    q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
    q.key = key;
    q.span = span;
    q.data = out.data();
    QueryResult r = handler->Query(q);
    out.resize(r.bytes);
    return r;
  }
  QueryResult Drop(const Key& key) {
    QueryParams q;
    q.kind = QA_WRITE_DATA;
    q.key = key;
    q.span = kWholeKeySpan;
    // A write without a buffer that carries QF_NOT_RESIDENT is the request to forget the key.
    q.flags = QF_NOT_RESIDENT;
    return handler->Query(q);
  }
};

TEST(PatchStorageHandlerTest, SmallObjectsStayInMemoryLargerOnesGoBelow) {
  Store s;
  const Key small = MakeKey(1), large = MakeKey(2);
  // 512 bytes is the largest size kept in memory, and one byte more sends the object below.
  ASSERT_EQ(s.Put(small, Bytes(512, 's')).error, E_SUCCESS);
  EXPECT_TRUE(s.below->Queries().empty());
  ASSERT_EQ(s.Put(large, Bytes(513, 'l')).error, E_SUCCESS);
  EXPECT_EQ(s.below->Get(large), Bytes(513, 'l'));

  Bytes out;
  // The span would end at 600 but is clipped to the object's 512 bytes, which leaves 12. The
  // reported size is still that of the whole object.
  QueryResult r = s.Read(small, out, {500, 100});
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, 512u);
  EXPECT_EQ(out, Bytes(12, 's'));
  EXPECT_EQ(s.Read(large, out).size, 513u);
  EXPECT_EQ(s.Read(MakeKey(3), out).error, E_NOT_FOUND);  // the answer from below
}

TEST(PatchStorageHandlerTest, KeysSharingTheirFirstBytesKeepTheirOwnBytes) {
  Store s;
  // Two separate but equal keys: reading through b shows that lookup goes by the key's bytes.
  const Key a = MakeKey(0x42, 16, 0), b = MakeKey(0x42, 16, 0);
  Key c = a;
  c.bytes[15] = 1;                                                       // same first four bytes as a
  const Key two = Key::FromHex("0102"), three = Key::FromHex("010203");  // both id 0
  ASSERT_EQ(s.Put(a, "alpha").error, E_SUCCESS);
  ASSERT_EQ(s.Put(c, "gamma").error, E_SUCCESS);
  ASSERT_EQ(s.Put(two, "two").error, E_SUCCESS);
  ASSERT_EQ(s.Put(three, "three").error, E_SUCCESS);
  Bytes out;
  s.Read(b, out);
  EXPECT_EQ(out, "alpha");
  s.Read(c, out);
  EXPECT_EQ(out, "gamma");
  s.Read(two, out);
  EXPECT_EQ(out, "two");
  s.Read(three, out);
  EXPECT_EQ(out, "three");
}

TEST(PatchStorageHandlerTest, ResizingOrDroppingAnEntryEmptiesTheWholeStore) {
  // Going from 3 to 6 bytes, or dropping key 1, also loses key 2. Only the resize leaves key 1
  // readable, since its new bytes are stored after the emptying.
  for (bool resize : {true, false}) {
    Store s;
    ASSERT_EQ(s.Put(MakeKey(1), "one").error, E_SUCCESS);
    ASSERT_EQ(s.Put(MakeKey(2), "two").error, E_SUCCESS);
    if (resize) {
      ASSERT_EQ(s.Put(MakeKey(1), "longer").error, E_SUCCESS);
    } else {
      ASSERT_EQ(s.Drop(MakeKey(1)).error, E_SUCCESS);
    }
    Bytes out;
    EXPECT_EQ(s.Read(MakeKey(2), out).error, E_NOT_FOUND);
    EXPECT_EQ(s.Read(MakeKey(1), out).error, resize ? E_SUCCESS : E_NOT_FOUND);
  }
  // Re-allocating with the same size keeps the others.
  Store s;
  s.Put(MakeKey(1), "one");
  s.Put(MakeKey(2), "two");
  s.Put(MakeKey(1), "uno");
  Bytes out;
  s.Read(MakeKey(2), out);
  EXPECT_EQ(out, "two");
  s.Read(MakeKey(1), out);
  EXPECT_EQ(out, "uno");
  // Dropping a key the store does not hold is the storage's business.
  s.below->Put(MakeKey(9), "x");
  EXPECT_EQ(s.Drop(MakeKey(9)).error, E_SUCCESS);
  EXPECT_FALSE(s.below->Has(MakeKey(9)));
}

TEST(PatchStorageHandlerTest, StoreStartsOverWhenFull) {
  Store s;
  // 512-byte entries take 8 + 24 + 512 bytes: 481 fit in 256 KiB.
  auto key = [](int i) { return MakeKey(static_cast<uint8_t>(i >> 8), 16, static_cast<uint8_t>(i)); };
  // The index passes 255, so its high byte goes into the key's first byte and its low byte into
  // the rest: 481 gives 1 followed by 0xE1 bytes. At 544 bytes each, 481 entries take 261664 of
  // 262144 bytes, and the 482nd no longer fits.
  for (int i = 0; i < 482; ++i) ASSERT_EQ(s.Put(key(i), Bytes(512, char(i))).error, E_SUCCESS);
  // Filling up discards the old entries and does not push them to the storage.
  EXPECT_TRUE(s.below->Queries().empty());
  Bytes out;
  EXPECT_EQ(s.Read(key(0), out).error, E_NOT_FOUND);
  EXPECT_EQ(s.Read(key(480), out).error, E_NOT_FOUND);
  ASSERT_EQ(s.Read(key(481), out).error, E_SUCCESS);
  EXPECT_EQ(out, Bytes(512, char(481)));
}

TEST(PatchStorageHandlerTest, CallerErrorsAreLeftToTheStorage) {
  Store s;
  QueryParams q;
  q.kind = QA_ALLOC_KEY;
  q.key = MakeKey(5);
  q.maxSize = 10;
  // Neither query carries a buffer, so the store has nothing to keep and both must show up below.
  s.handler->Query(q);
  q.kind = QA_WRITE_DATA;
  q.span = {0, 10};
  s.handler->Query(q);
  EXPECT_EQ(s.below->Queries().size(), 2u);
  Bytes out;
  EXPECT_EQ(s.Read(MakeKey(5), out).error, E_SUCCESS);  // allocated below, not here
  EXPECT_EQ(s.below->Queries().size(), 3u);
}

TEST(PatchStorageHandlerTest, StoredKeysAreWhollyResident) {
  Store s;
  s.Put(MakeKey(1), Bytes(100, 'x'));
  FileSpan spans[2];
  // Starts at a value that no answer here gives, so the check proves that count was written.
  uint32_t count = 9;
  ASSERT_EQ(s.handler->GetResidentSpans(MakeKey(1), {50, 100}, true, spans, 2, &count), E_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(spans[0], (FileSpan{50, 50}));
  // With resident false the call asks for the missing ranges, and a stored key has none.
  ASSERT_EQ(s.handler->GetResidentSpans(MakeKey(1), {0, 100}, false, spans, 2, &count), E_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(s.handler->GetResidentSpans(MakeKey(2), {0, 100}, true, spans, 2, &count), E_NOT_FOUND);

  Error e = E_SUCCESS;
  EXPECT_EQ(CreatePatchStorageHandler(nullptr, &e), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace kavo
