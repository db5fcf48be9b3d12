/*
 * Tests the in-memory key store through its public calls, from key cutting and residency to
 * injected errors, bulk copying and use by several threads. Each test builds its own stores, so
 * none depends on what another left behind. Queries go through test::Ask, and the results are then
 * compared with the store's direct accessors, such as GetData and GetResidency. Tests with case
 * tables name the running case in a trace, so a failure shows which row it came from.
 */
#include "kavo/client_handler/MemoryHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"

namespace kavo {
namespace {

// The bytes count up from the seed, so MakeKey(1, 3) holds 1, 2, 3 and different seeds give
// different keys. The size must not exceed Key::kMaxSize.
Key MakeKey(uint8_t seed, size_t size = 16) {
  uint8_t bytes[Key::kMaxSize];
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return Key(bytes, size);
}

// Adopt takes over the reference that CreateMemoryHandler already added, so the store is released
// with the last RefPtr.
Corvanta::Lock::RefPtr<MemoryHandler> Make(bool ignoreResidency = false) {
  MemoryHandler::Parameters p;
  p.ignoreResidency = ignoreResidency;
  p.keyLength = 16;
  return Corvanta::Lock::RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler(p));
}

using test::Ask;

// Allocates and writes "0123456789" under the key.
void Store10(IQueryHandler& h, const Key& key) {
  char text[] = "0123456789";
  // The last three arguments are the buffer, the flags and the size to allocate. A failed
  // assertion leaves only this helper, and the calling test runs on.
  ASSERT_EQ(Ask(h, QA_ALLOC_KEY | QA_WRITE_DATA, key, {0, 10}, text, 0, 10).error, E_SUCCESS);
}

TEST(MemoryHandlerTest, KeysAreCutToTheKeyLengthAndShorterKeysAreRefused) {
  auto h = Make();
  Key longKey = MakeKey(1, 20);
  Key sibling = longKey;
  sibling.bytes[18] ^= 0xFF;  // differs only past byte 16
  Store10(*h, longKey);
  char out[10] = {};
  // The sibling shares the first 16 bytes and so must reach the entry stored under the long key.
  QueryResult r = Ask(*h, QA_READ_DATA | QA_READ_MAXSIZE, sibling, kWholeKeySpan, out);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 10u);
  EXPECT_EQ(r.size, 10u);
  EXPECT_EQ(std::string(out, 10), "0123456789");

  // One byte short of the key length. Query and the residency calls answer with an error code,
  // GetSize and Put with 0 and false.
  Key shortKey = MakeKey(1, 15);
  EXPECT_EQ(Ask(*h, QA_READ_DATA, shortKey, kWholeKeySpan, out).error, E_INVALID_ARGUMENT);
  ResidencyInfo info;
  EXPECT_EQ(h->GetResidency(shortKey, &info), E_INVALID_ARGUMENT);
  uint32_t count = 0;
  EXPECT_EQ(h->GetResidentSpans(shortKey, kWholeKeySpan, true, nullptr, 0, &count), E_INVALID_ARGUMENT);
  EXPECT_EQ(h->GetSize(shortKey), 0u);
  EXPECT_FALSE(h->Put(shortKey, "x", 1));
}

// Allocates again over a stored entry of 10 bytes. In the last case 2^32 + 10 loses its high bits
// and becomes 10, which is the size already there, so the bytes stay.
TEST(MemoryHandlerTest, AllocationKeepsReplacesOrRefuses) {
  struct Case {
    const char* name;
    uint64_t newSize;
    uint32_t flags;
    int error;
    uint32_t sizeAfter;
    bool dataKept;
  };
  const Case cases[] = {
      {"same size keeps the bytes", 10, 0, E_SUCCESS, 10, true},
      {"same size with no-replace keeps the bytes", 10, QF_NO_REPLACE, E_SUCCESS, 10, true},
      {"another size replaces", 12, 0, E_SUCCESS, 12, false},
      {"another size with no-replace is refused", 12, QF_NO_REPLACE, E_EXISTS, 10, true},
      {"size is cut to 32 bits", (uint64_t{1} << 32) + 10, 0, E_SUCCESS, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Make();
    Key key = MakeKey(7);
    Store10(*h, key);
    EXPECT_EQ(Ask(*h, QA_ALLOC_KEY, key, {}, nullptr, c.flags, c.newSize).error, c.error);
    EXPECT_EQ(h->GetSize(key), c.sizeAfter);
    char out[12] = {};
    // A replaced entry has no resident bytes, so the read is refused and its zeroed content has to
    // be looked at through GetData.
    QueryResult r = Ask(*h, QA_READ_DATA, key, kWholeKeySpan, out);
    if (c.dataKept) {
      EXPECT_EQ(r.error, E_SUCCESS);
      EXPECT_EQ(std::string(out, 10), "0123456789");
    } else {
      // A fresh entry is zeroed and holds nothing resident yet.
      EXPECT_EQ(r.error, E_NOT_AVAILABLE);
      EXPECT_EQ(h->GetData(key)[0], 0);
    }
  }
}

// Makes a hole in the middle of a ten-byte entry, then checks reads, spans, totals and bits
// against that one layout.
TEST(MemoryHandlerTest, ResidencyDecidesWhatReadsServe) {
  auto h = Make();
  Key key = MakeKey(3);
  Store10(*h, key);
  // Bytes 4..7 dropped from residency; the data stays.
  ASSERT_EQ(Ask(*h, QA_WRITE_DATA, key, {4, 4}, nullptr, QF_NOT_RESIDENT).error, E_SUCCESS);
  EXPECT_EQ(h->GetData(key)[5], '5');

  struct Case {
    const char* name;
    FileSpan span;
    uint32_t flags;
    int error;
    uint64_t bytes;
  };
  // With bytes 4 to 7 missing, the span of 4 bytes at 2 covers bytes 2 to 5 and hits the hole
  // after two of them. The span of 50 bytes at 9 is cut to the single byte left.
  const Case cases[] = {
      {"resident head", {0, 4}, 0, E_SUCCESS, 4},
      {"resident tail to the end", {8, kSpanToEnd}, 0, E_SUCCESS, 2},
      {"span over a hole", {2, 4}, 0, E_NOT_AVAILABLE, 0},
      {"partial read gives the resident prefix", {2, 4}, QF_PARTIAL_READ, E_SUCCESS, 2},
      {"partial read starting in the hole", {5, 3}, QF_PARTIAL_READ, E_NOT_AVAILABLE, 0},
      {"ignoring residency reads the hole", {2, 6}, QF_IGNORE_RESIDENCY, E_SUCCESS, 6},
      {"past the end is cut", {9, 50}, 0, E_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[16] = {};
    QueryResult r = Ask(*h, QA_READ_DATA, key, c.span, out, c.flags);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.bytes);
    // A refused read reports 0 bytes, so both strings are then empty.
    EXPECT_EQ(std::string(out, c.bytes), std::string("0123456789").substr(c.span.offset, c.bytes));
  }

  FileSpan runs[4];
  uint32_t count = 0;
  // Bytes 1 to 8 hold two resident runs, 1 to 3 and byte 8 alone, but there is room for only one.
  ASSERT_EQ(h->GetResidentSpans(key, {1, 8}, true, runs, 1, &count), E_SUCCESS);
  EXPECT_EQ(count, 2u);  // both runs counted, one written
  EXPECT_EQ(runs[0], (FileSpan{1, 3}));
  ASSERT_EQ(h->GetResidentSpans(key, kWholeKeySpan, true, runs, 4, &count), E_SUCCESS);
  EXPECT_EQ(runs[1], (FileSpan{8, 2}));
  ASSERT_EQ(h->GetResidentSpans(key, kWholeKeySpan, false, runs, 4, &count), E_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(runs[0], (FileSpan{4, 4}));
  EXPECT_EQ(h->GetResidentSpans(MakeKey(99), kWholeKeySpan, true, runs, 4, &count), E_NOT_FOUND);

  ResidencyInfo info;
  ASSERT_EQ(h->GetResidency(key, &info), E_SUCCESS);
  // Ten bytes less the four dropped.
  EXPECT_EQ(info.residentBytes, 6u);
  EXPECT_EQ(info.state, KEY_STATE_PARTLY_RESIDENT);

  // As bits, most significant first: bytes 0..3 and 8..9 resident.
  const uint8_t* bits = h->GetResidencyBits(key);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(bits[0], 0xF0);
  // Only the top two bits of the second byte stand for bytes of this entry, so the mask leaves out
  // the other six.
  EXPECT_EQ(bits[1] & 0xC0, 0xC0);
  // Dropping byte 0 clears the top bit, which turns 0xF0 into 0x70.
  ASSERT_EQ(Ask(*h, QA_WRITE_DATA, key, {0, 1}, nullptr, QF_NOT_RESIDENT).error, E_SUCCESS);
  EXPECT_EQ(h->GetResidencyBits(key), bits) << "the same bytes, brought up to date";
  EXPECT_EQ(bits[0], 0x70);
}

// Writes and drops scattered over a key of many residency-bit pages, some
// never written, against a byte-per-byte model: every answer that searches
// the bits must match it, across page edges too.
TEST(MemoryHandlerTest, ScatteredResidencyMatchesAByteModel) {
  auto h = Make();
  const Key key = MakeKey(5);
  constexpr uint32_t kSize = 12 << 15;  // twelve pages of bits
  // The content does not matter here, only its length: it must cover the longest write below,
  // which spans two pages.
  std::vector<char> bytes(kSize, 'x');
  ASSERT_EQ(Ask(*h, QA_ALLOC_KEY, key, {0, 0}, nullptr, 0, kSize).error, E_SUCCESS);
  std::vector<bool> model(kSize, false);
  // The fixed seed gives the same spans on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // Spans ending on, starting at and crossing page edges; pages 6 to 9
  // and 11 are never written.
  const FileSpan writes[] = {{0, 1},
                             {(1 << 15) - 3, 6},
                             {2 << 15, 1 << 15},
                             {(3 << 15) + 100, 2 << 15},
                             {(4 << 15) - 1, 1},
                             {(10 << 15) + 5, (1 << 15) - 5}};
  for (const FileSpan& w : writes) {
    ASSERT_EQ(Ask(*h, QA_WRITE_DATA, key, w, bytes.data()).error, E_SUCCESS);
    for (uint64_t i = w.offset; i < w.offset + w.size; ++i) model[i] = true;
  }
  // The first drop lies inside the fully written page 2. The second crosses the edge between pages
  // 4 and 5, where the fourth write reached 100 bytes into page 5, so all four of its bytes were
  // resident before.
  const FileSpan drops[] = {{(2 << 15) + 10, 20}, {(5 << 15) - 2, 4}};
  for (const FileSpan& d : drops) {
    ASSERT_EQ(Ask(*h, QA_WRITE_DATA, key, d, nullptr, QF_NOT_RESIDENT).error, E_SUCCESS);
    for (uint64_t i = d.offset; i < d.offset + d.size; ++i) model[i] = false;
  }
  // Builds the expected runs byte by byte: a matching byte extends the last run when it follows
  // directly and otherwise starts a new one.
  auto modelRuns = [&](FileSpan s, bool resident) {
    std::vector<FileSpan> runs;
    for (uint64_t i = s.offset; i < s.offset + s.size; ++i) {
      if (model[i] != resident) continue;
      if (!runs.empty() && runs.back().offset + runs.back().size == i)
        ++runs.back().size;
      else
        runs.push_back({i, 1});
    }
    return runs;
  };
  for (int n = 0; n < 300; ++n) {
    const uint64_t from = random() % kSize;
    // The span has at least one byte and never passes the end: starting at the last byte, kSize -
    // from is 1 and the size can only be 1.
    const FileSpan span = {from, 1 + random() % (kSize - from)};
    SCOPED_TRACE(std::to_string(span.offset) + "+" + std::to_string(span.size));
    for (bool resident : {true, false}) {
      const std::vector<FileSpan> want = modelRuns(span, resident);
      // One slot more than expected, so that a surplus run shows up in the comparison instead of
      // being lost to the capacity.
      std::vector<FileSpan> got(want.size() + 1);
      uint32_t count = 0;
      ASSERT_EQ(h->GetResidentSpans(key, span, resident, got.data(), uint32_t(got.size()), &count), E_SUCCESS);
      got.resize(count);
      EXPECT_EQ(got, want);
    }
    uint64_t prefix = 0;
    while (prefix < span.size && model[span.offset + prefix]) ++prefix;
    // No buffer is passed, because only the error and the byte count are compared. A plain read
    // needs the whole span resident, while a partial one needs only its first byte.
    const QueryResult whole = Ask(*h, QA_READ_DATA, key, span, nullptr);
    EXPECT_EQ(whole.error, prefix == span.size ? E_SUCCESS : E_NOT_AVAILABLE);
    const QueryResult partial = Ask(*h, QA_READ_DATA, key, span, nullptr, QF_PARTIAL_READ);
    EXPECT_EQ(partial.error, prefix ? E_SUCCESS : E_NOT_AVAILABLE);
    if (prefix) {
      EXPECT_EQ(partial.bytes, prefix);
    }
  }
}

TEST(MemoryHandlerTest, ResidencyStatesOfEveryKindOfKey) {
  auto h = Make();
  // The last key has 8 bytes, fewer than the 16 the store asks for, so it cannot be looked up.
  Key empty = MakeKey(1), full = MakeKey(2), none = MakeKey(3), missing = MakeKey(4), cutOff = MakeKey(5, 8);
  ASSERT_EQ(Ask(*h, QA_ALLOC_KEY, empty, {}, nullptr, 0, 0).error, E_SUCCESS);
  Store10(*h, full);
  ASSERT_EQ(Ask(*h, QA_ALLOC_KEY, none, {}, nullptr, 0, 10).error, E_SUCCESS);

  Key keys[] = {empty, full, none, missing, cutOff};
  ResidencyInfo out[5];
  out[4].residentBytes = 77;  // an unaddressable key leaves its record alone
  ASSERT_EQ(h->GetResidencyBatch(keys, out, 5), E_SUCCESS);
  // An empty entry has no byte missing and therefore counts as fully resident.
  EXPECT_EQ(out[0].state, KEY_STATE_FULLY_RESIDENT);
  EXPECT_EQ(out[1].state, KEY_STATE_FULLY_RESIDENT);
  EXPECT_EQ(out[1].residentBytes, 10u);
  // Allocated but never written: the entry exists, which sets it apart from the missing key below.
  EXPECT_EQ(out[2].state, KEY_STATE_NOT_RESIDENT);
  EXPECT_EQ(out[3].state, KEY_STATE_NOT_FOUND);
  EXPECT_EQ(out[4].residentBytes, 77u);

  // Marking alone is enough, without a write, to make the entry fully resident.
  EXPECT_TRUE(h->MarkResident(none));
  ResidencyInfo info;
  ASSERT_EQ(h->GetResidency(none, &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT);
}

// Each case starts from a fresh ten-byte entry and sends one write, which either deletes the entry
// or overwrites its start with x.
TEST(MemoryHandlerTest, DeleteNeedsBothFlagsAndTheWholeKey) {
  struct Case {
    const char* name;
    FileSpan span;
    uint32_t flags;
    bool deleted;
  };
  const Case cases[] = {
      {"whole key with both flags", kWholeKeySpan, QF_DELETE_KEY | QF_NOT_RESIDENT, true},
      {"exact size with both flags", {0, 10}, QF_DELETE_KEY | QF_NOT_RESIDENT, true},
      {"only the delete flag writes", kWholeKeySpan, QF_DELETE_KEY, false},
      {"part of the key is not deleted", {0, 9}, QF_DELETE_KEY | QF_NOT_RESIDENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Make();
    Key key = MakeKey(9);
    Store10(*h, key);
    char xs[10];
    std::memset(xs, 'x', sizeof xs);
    QueryResult r = Ask(*h, QA_WRITE_DATA, key, c.span, xs, c.flags);
    EXPECT_EQ(r.error, E_SUCCESS);
    // GetData ignores residency, so it still finds the entry in the last case, where the nine
    // bytes written are marked as not resident.
    EXPECT_EQ(h->GetData(key) == nullptr, c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(h->GetData(key)[0], 'x');
    }
  }
  // On an empty store, a write without allocation and a size query must both report the key as
  // missing.
  auto h = Make();
  EXPECT_EQ(Ask(*h, QA_WRITE_DATA, MakeKey(9), {0, 1}, nullptr).error, E_NOT_FOUND);
  EXPECT_EQ(Ask(*h, QA_READ_MAXSIZE, MakeKey(9), {}, nullptr).error, E_NOT_FOUND);
}

TEST(MemoryHandlerTest, InjectedErrorSkipsFiresAndDisarms) {
  auto h = Make();
  Key key = MakeKey(4);
  Store10(*h, key);
  test::LogCapture log;
  // Skips two matching reads, fails the third and then disarms itself, so the fourth succeeds
  // again.
  h->SetInjectedError(QA_READ_DATA, E_IO_ERROR, false, 2);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(Ask(*h, QA_READ_DATA, key, kWholeKeySpan, nullptr).error);
  EXPECT_EQ(seen, (std::vector<int>{E_SUCCESS, E_SUCCESS, E_IO_ERROR, E_SUCCESS}));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "MemoryHandler", "injected error E_IO_ERROR"));

  // Other kinds pass; with repeat the error stays until it is cleared.
  h->SetInjectedError(QA_WRITE_DATA, E_DISK_FULL, true, 0);
  EXPECT_EQ(Ask(*h, QA_READ_DATA, key, kWholeKeySpan, nullptr).error, E_SUCCESS);
  EXPECT_EQ(Ask(*h, QA_WRITE_DATA, key, {0, 1}, nullptr).error, E_DISK_FULL);
  EXPECT_EQ(Ask(*h, QA_WRITE_DATA, key, {0, 1}, nullptr).error, E_DISK_FULL);
  // A zero mask clears the error, even though an error code and repeat are passed along with it.
  h->SetInjectedError(0, E_DISK_FULL, true, 0);
  EXPECT_EQ(Ask(*h, QA_WRITE_DATA, key, {0, 1}, nullptr).error, E_SUCCESS);
}

// The time is checked only against a lower bound, since a sleep may last longer than asked.
TEST(MemoryHandlerTest, EveryQueryWaitsForTheDelay) {
  MemoryHandler::Parameters p;
  p.delay = 20000;  // microseconds
  auto h = Corvanta::Lock::RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler(p));
  Key key = MakeKey(5);
  // The order matters: the first query stores the key that the second reads. The last one has no
  // kind set and does nothing, yet it still has to wait.
  for (uint32_t kind : {uint32_t{QA_ALLOC_KEY | QA_WRITE_DATA}, uint32_t{QA_READ_DATA}, 0u}) {
    SCOPED_TRACE(kind);
    char text[] = "0123456789";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(*h, kind, key, {0, 10}, text, 0, 10).error, E_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(p.delay));
  }
}

TEST(MemoryHandlerTest, IgnoringResidencyCountsEveryStoredByte) {
  auto h = Make(true);
  Key key = MakeKey(6);
  ASSERT_EQ(Ask(*h, QA_ALLOC_KEY, key, {}, nullptr, 0, 8).error, E_SUCCESS);
  // In a store that ignores residency this mark has no effect, so the read below still gets all 8
  // bytes.
  ASSERT_EQ(Ask(*h, QA_WRITE_DATA, key, {0, 8}, nullptr, QF_NOT_RESIDENT).error, E_SUCCESS);
  EXPECT_EQ(Ask(*h, QA_READ_DATA, key, kWholeKeySpan, nullptr).bytes, 8u);
  ResidencyInfo info;
  ASSERT_EQ(h->GetResidency(key, &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT);
}

TEST(MemoryHandlerTest, StoreAllCopiesEveryEntryAndReportsFailures) {
  auto source = Make();
  auto target = Make();
  for (uint8_t i = 0; i < 3; ++i) {
    // Gives 5 times a, 6 times b and 7 times c, so both length and first letter tell the items
    // apart.
    std::string text(5 + i, static_cast<char>('a' + i));
    ASSERT_TRUE(source->Put(MakeKey(i * 20), text.data(), static_cast<uint32_t>(text.size())));
  }
  ASSERT_EQ(MemoryHandler::StoreAll(source.Get(), target.Get()), E_SUCCESS);
  for (uint8_t i = 0; i < 3; ++i) {
    char out[8] = {};
    QueryResult r = Ask(*target, QA_READ_DATA, MakeKey(i * 20), kWholeKeySpan, out);
    EXPECT_EQ(r.bytes, 5u + i);
    EXPECT_EQ(out[0], 'a' + i);
  }

  // The middle item fails; the others still arrive.
  auto flaky = Make();
  // StoreAll sends one allocating query per entry, so a skip of 1 lets the first pass, fails the
  // second and leaves the third alone. The checks below expect the entries to be visited in the
  // order 0, 20, 40.
  flaky->SetInjectedError(QA_ALLOC_KEY, E_DISK_FULL, false, 1);
  test::LogCapture log;
  EXPECT_EQ(MemoryHandler::StoreAll(source.Get(), flaky.Get()), E_DISK_FULL);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "ClientHandler", "Failed to store item from memory"));
  EXPECT_NE(flaky->GetData(MakeKey(0)), nullptr);
  EXPECT_EQ(flaky->GetData(MakeKey(20)), nullptr);
  EXPECT_NE(flaky->GetData(MakeKey(40)), nullptr);
}

// Four threads store, read, inspect and delete keys in one store at the same time, so the shared
// entry map changes constantly under all of them.
TEST(MemoryHandlerTest, ConcurrentWritersAndReadersOfOneStore) {
  auto h = Make();
  std::vector<std::thread> threads;
  for (uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread stays within ten seeds of its own, such as 50 to 59 for thread 1. No other
        // thread can overwrite or delete its key between the write and the read, so the read must
        // succeed.
        Key key = MakeKey(static_cast<uint8_t>(t * 50 + i % 10));
        uint8_t bytes[32];
        std::memset(bytes, t, sizeof bytes);
        Ask(*h, QA_ALLOC_KEY | QA_WRITE_DATA, key, {0, 32}, bytes, 0, 32);
        uint8_t out[32];
        QueryResult r = Ask(*h, QA_READ_DATA, key, kWholeKeySpan, out);
        ASSERT_EQ(r.error, E_SUCCESS);
        // The last byte must carry this thread's own number.
        ASSERT_EQ(out[31], t);
        ResidencyInfo info;
        h->GetResidency(key, &info);
        // Deletes the key again, so the next round with the same seed has to allocate a new entry.
        Ask(*h, QA_WRITE_DATA, key, kWholeKeySpan, nullptr, QF_DELETE_KEY | QF_NOT_RESIDENT);
      }
    });
  }
  for (auto& t : threads) t.join();
  ResidencyInfo info;
  // Each round ended with a delete, so a key that thread 0 used must be gone after the join.
  ASSERT_EQ(h->GetResidency(MakeKey(0), &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_NOT_FOUND);
}

}  // namespace
}  // namespace kavo
