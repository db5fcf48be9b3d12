/*
 * Runs a container handler on a real folder and checks what its queries answer, what survives on
 * disk and what happens when processes share or lose the container. Keys, sizes and contents are
 * all computed from an object number and a tag, so another thread, a forked child or a reopened
 * handler can rebuild the expected bytes without being handed them. Crash tests fork a child, stop
 * or kill it at a chosen point, and then judge the container from the parent. A handler is
 * released before its files are deleted or damaged, and children report through exit codes alone.
 */
#include "kavo/container/ContainerHandler.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kavo/container/ContainerIndex.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/container/ContainerStorage.h"
#include "kavo/game/container/MultiProcessIndex.h"
#include "kavo/testsupport/KillAtCall.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/tools/Repair.h"
#include "qhl_shmem/MutexLock.h"
#include "qhl_shmem/ShmemFile.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

// Only the first 9 bytes of a key reach the index, so the object number must fill bytes 0 to 7 and
// the tag byte 8. Multiplying by an odd constant is reversible modulo 2^64, so different numbers
// give different first 8 bytes.
Key KeyOf(uint32_t i, uint8_t tag = 0) {
  uint8_t b[16];
  uint64_t mixed = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(b, &mixed, 8);
  mixed = mixed * 31 + tag;
  std::memcpy(b + 8, &mixed, 8);
  // Set after the second copy, which would otherwise leave a mixed byte here and let two tags of
  // one object share their 9-byte prefix.
  b[8] = tag;
  return Key(b, 16);
}

// The same seed gives the same bytes in any process, because the standard fixes the output
// sequence of mt19937. Children and parents therefore compare contents without passing them
// around.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Sizes run from 1 to 20000 and do not depend on the tag. Object 0 has 1 byte, object 1 has 7920,
// object 2 has 15839, and object 3 has 23757 % 20000 + 1 = 3758.
uint32_t SizeOf(uint32_t i) { return 1 + (i * 7919u) % 20000; }

// Adds the write action only when data is given, so one helper covers both a bare allocation and
// an allocation that stores its bytes in the same query.
QueryResult Alloc(IQueryHandler* h, const Key& key, uint64_t size, const void* data = nullptr, FileSpan span = {},
                  uint32_t flags = 0) {
  QueryParams q;
  q.kind = QA_ALLOC_KEY | (data ? uint32_t{QA_WRITE_DATA} : 0u);
  q.key = key;
  q.maxSize = size;
  q.data = const_cast<void*>(data);
  // A span without data is dropped here, so such a call is a plain allocation whatever span the
  // caller passed.
  q.span = data ? span : FileSpan{};
  q.flags = flags;
  return h->Query(q);
}

QueryResult Write(IQueryHandler* h, const Key& key, FileSpan span, const void* data, uint32_t flags = 0) {
  QueryParams q;
  q.kind = QA_WRITE_DATA;
  q.key = key;
  q.span = span;
  q.data = const_cast<void*>(data);
  q.flags = flags;
  return h->Query(q);
}

using test::Read;

// Writes object i whole in one query; true when acknowledged.
bool Store(IQueryHandler* h, uint32_t i, uint8_t tag = 0) {
  // The seed i * 131 + tag keeps contents apart as long as tags stay below 131; the largest tag
  // used here is 0x77, which is 119.
  const auto data = Bytes(SizeOf(i), i * 131 + tag);
  return Alloc(h, KeyOf(i, tag), data.size(), data.data(), {0, data.size()}).error == E_SUCCESS;
}

// Demands that both the byte count and the reported size equal the data size. For object 1 that is
// 7920, so an answer that counted the 30-byte header as well, 7950, would fail.
bool Matches(IQueryHandler* h, uint32_t i, uint8_t tag = 0) {
  const auto want = Bytes(SizeOf(i), i * 131 + tag);
  // The 8 spare bytes give the buffer room past the object. They are cut off before the
  // comparison, so correctness of the length rests on the count in the result.
  std::vector<uint8_t> got(want.size() + 8, 0xAA);
  QueryResult r = Read(h, KeyOf(i, tag), kWholeKeySpan, got.data(), 0, QA_READ_DATA | QA_READ_MAXSIZE);
  got.resize(want.size());
  return r.error == E_SUCCESS && r.bytes == want.size() && r.size == want.size() && got == want;
}

// The child leaves through _exit, so it runs neither the exit handlers nor the stdio flushes
// inherited from the test process. A failed expectation inside the body would stay in the child,
// which is why bodies return distinct codes instead.
pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Folds both ways of ending into one number: a normal exit gives its code, a signal gives 128 plus
// its number. A child killed by SIGKILL gives 128 + 9 = 137, which no exit code used by these
// bodies equals.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test its own temporary folder with an empty data folder inside. The container lives
// in the inner folder while the repair marker is looked up through the outer one, so a marker
// outlives a wiped container.
class ContainerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.MakeDir("data"); }
  std::string Data() const { return dir_ / "data"; }

  // Returns null on refusal and passes the reason through the optional error pointer. The caller
  // ends a handler with Release, and several may be open on the same folder at once, in one
  // process or in many.
  ContainerHandler* Open(bool expectExisting = false, Error* error = nullptr) {
    ContainerHandlerParams params;
    params.path = Data();
    params.expectExisting = expectExisting;
    Error e = E_SUCCESS;
    ContainerHandler* h = CreateContainerHandler(params, &e);
    if (error) *error = e;
    return h;
  }

  test::TempDir dir_;
};

TEST_F(ContainerHandlerTest, QueryRulesOfRecordsAndKeys) {
  ContainerHandler* h = Open(true);
  ASSERT_NE(h, nullptr) << "a fresh folder binds although an existing index was expected";
  uint8_t buf[256] = {};
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // An 8-byte key is one short of the 9 bytes that the index works with, so it is refused for its
  // format before any lookup result matters.
  EXPECT_EQ(Read(h, Key(eight, 8), {0, 4}, buf).error, E_INVALID_KEY_FORMAT);
  EXPECT_EQ(Alloc(h, KeyOf(1), uint64_t{1} << 31).error, E_INVALID_ARGUMENT);
  QueryParams none;
  none.key = KeyOf(1);
  // The query names no action at all, which is a different refusal from a bad argument.
  EXPECT_EQ(h->Query(none).error, E_UNSUPPORTED_QUERY_TYPE);

  // 100 bytes take a 130-byte record; the header is resident from the start.
  ASSERT_EQ(Alloc(h, KeyOf(1), 100).error, E_SUCCESS);
  ContainerFileSpan record;
  ASSERT_TRUE(h->GetIndex()->GetKeyMapping(
      &record,
      [] {
        ContainerKey k;
        std::memcpy(k.bytes, KeyOf(1).bytes, 9);
        return k;
      }(),
      0));
  // The mapping holds the whole record: 100 data bytes plus a 30-byte header. Sizes returned by
  // queries, as in the next check, leave the header out.
  EXPECT_EQ(record.size, 130u);
  QueryResult size = Read(h, KeyOf(1), {0, 0}, nullptr, 0, QA_READ_MAXSIZE);
  EXPECT_EQ(size.error, E_SUCCESS);
  EXPECT_EQ(size.size, 100u);
  // An allocated record without bytes answers "not available", while a key without a record
  // answers "not found". Later tests rely on that difference.
  EXPECT_EQ(Read(h, KeyOf(1), {0, 10}, buf).error, E_NOT_AVAILABLE) << "nothing written yet";

  // A key of more than 9 bytes is found by its first 9.
  Key longer = KeyOf(1);
  // Byte 12 lies behind the 9-byte prefix, so flipping it gives a different key for the caller but
  // the same one for the index.
  longer.bytes[12] ^= 0xFF;
  EXPECT_EQ(Read(h, longer, {0, 0}, nullptr, 0, QA_READ_MAXSIZE).size, 100u);

  // The same size again keeps the record; another size replaces it unless refused.
  ASSERT_EQ(Alloc(h, KeyOf(1), 100).error, E_SUCCESS);
  ContainerFileSpan again;
  ContainerKey ck;
  std::memcpy(ck.bytes, KeyOf(1).bytes, 9);
  ASSERT_TRUE(h->GetIndex()->GetKeyMapping(&again, ck, 0));
  EXPECT_EQ(again.offset, record.offset);
  EXPECT_EQ(Alloc(h, KeyOf(1), 50, nullptr, {}, QF_NO_REPLACE).error, E_EXISTS);
  ASSERT_EQ(Alloc(h, KeyOf(1), 50).error, E_SUCCESS);
  ASSERT_TRUE(h->GetIndex()->GetKeyMapping(&again, ck, 0));
  // The replacement is 50 data bytes plus the 30-byte header, which shows that a new record took
  // the place of the 130-byte one.
  EXPECT_EQ(again.size, 80u);
  h->Release();
}

TEST_F(ContainerHandlerTest, WritesMarkResidencyAndDeleteWholeRecordsOnly) {
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  const auto data = Bytes(100, 3);
  ASSERT_EQ(Alloc(h, KeyOf(2), 100).error, E_SUCCESS);
  ResidencyInfo info;
  ASSERT_EQ(h->GetResidency(KeyOf(2), &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_NOT_RESIDENT) << "allocated, nothing written";
  // The count covers the full record of 100 + 30 bytes although no data has been written, so it
  // does not measure progress. The state has to be read together with it.
  EXPECT_EQ(info.residentBytes, 130u);

  ASSERT_EQ(Write(h, KeyOf(2), {40, 60}, data.data() + 40).error, E_SUCCESS);
  FileSpan spans[4];
  uint32_t count = 0;
  // With false the call lists the gaps instead of the resident ranges. Bytes 40 to 99 were just
  // written, which leaves the single gap of 40 bytes at offset 0.
  ASSERT_EQ(h->GetResidentSpans(KeyOf(2), {0, 100}, false, spans, 4, &count), E_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(spans[0], (FileSpan{0, 40}));
  uint8_t buf[100] = {};
  // The request would end at 40 + 100 = 140, but the data ends at 100, so a partial read returns
  // 60 bytes.
  QueryResult partial = Read(h, KeyOf(2), {40, 100}, buf, QF_PARTIAL_READ);
  EXPECT_EQ(partial.error, E_SUCCESS);
  EXPECT_EQ(partial.bytes, 60u) << "clipped to the data";
  EXPECT_EQ(Read(h, KeyOf(2), {0, 100}, buf, QF_PARTIAL_READ).error, E_NOT_AVAILABLE) << "no resident prefix";

  // Offset 0 completes the record and rewrites its header.
  ASSERT_EQ(Write(h, KeyOf(2), {0, 40}, data.data()).error, E_SUCCESS);
  ASSERT_EQ(h->GetResidency(KeyOf(2), &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT);
  QueryResult whole = Read(h, KeyOf(2), kWholeKeySpan, buf);
  EXPECT_EQ(whole.error, E_SUCCESS);
  EXPECT_EQ(whole.bytes, 100u);
  EXPECT_EQ(std::memcmp(buf, data.data(), 100), 0);
  QueryResult probe = Read(h, KeyOf(2), {10, 20}, nullptr);
  EXPECT_EQ(probe.error, E_SUCCESS);
  EXPECT_EQ(probe.bytes, 20u) << "a resident range without a buffer is answered from the index";
  // With true the resident ranges are listed. The two writes, 40 to 99 and then 0 to 39, must have
  // merged into one span.
  ASSERT_EQ(h->GetResidentSpans(KeyOf(2), {0, 100}, true, spans, 4, &count), E_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(spans[0], (FileSpan{0, 100})) << "the header's bytes are not reported as data";

  // Non-resident + delete over part of the record only forgets that part.
  const uint32_t forget = QF_NOT_RESIDENT | QF_DELETE_KEY;
  ASSERT_EQ(Write(h, KeyOf(2), {0, 50}, nullptr, forget).error, E_SUCCESS);
  EXPECT_EQ(Read(h, KeyOf(2), {0, 10}, buf).error, E_NOT_AVAILABLE);
  EXPECT_EQ(Read(h, KeyOf(2), {50, 50}, buf).error, E_SUCCESS);
  // Covering the 100 data bytes is enough to count as the whole record, without naming the header.
  // Bytes 0 to 49 were already forgotten, so residency beforehand plays no part.
  ASSERT_EQ(Write(h, KeyOf(2), {0, 100}, nullptr, forget).error, E_SUCCESS);
  EXPECT_EQ(Read(h, KeyOf(2), {0, 0}, nullptr, 0, QA_READ_MAXSIZE).error, E_NOT_FOUND) << "the whole record: removed";
  // A missing key is not an error for this call: it succeeds and reports the absence in the state.
  ASSERT_EQ(h->GetResidency(KeyOf(2), &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_NOT_FOUND);

  // A write with the allocation: non-resident leaves the bytes unpublished.
  ASSERT_EQ(Alloc(h, KeyOf(3), 100, data.data(), {0, 100}, QF_NOT_RESIDENT).error, E_SUCCESS);
  EXPECT_EQ(Read(h, KeyOf(3), {0, 100}, buf).error, E_NOT_AVAILABLE);
  // Skipping the residency check is the only way to see these bytes, so this read proves that they
  // reached the file although the index does not publish them.
  EXPECT_EQ(Read(h, KeyOf(3), {0, 100}, buf, QF_IGNORE_RESIDENCY).error, E_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, data.data(), 100), 0) << "the bytes were written all the same";
  // Re-allocating the same size without data marks nothing resident.
  ASSERT_EQ(Alloc(h, KeyOf(3), 100).error, E_SUCCESS);
  EXPECT_EQ(Read(h, KeyOf(3), {0, 100}, buf).error, E_NOT_AVAILABLE);
  EXPECT_EQ(Alloc(h, KeyOf(3), 100, nullptr, {0, 1}).error, E_SUCCESS);
  QueryParams bad;
  bad.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  bad.key = KeyOf(3);
  bad.maxSize = 100;
  // 90 + 20 = 110 runs past the 100 bytes being allocated, so the query is refused instead of
  // being cut to fit.
  bad.span = {90, 20};
  bad.data = buf;
  EXPECT_EQ(h->Query(bad).error, E_INVALID_ARGUMENT) << "a span outside the record";

  // The default key in the middle must neither fail the batch nor shift the answers of its
  // neighbours. Its own state is left unchecked.
  const Key batch[3] = {KeyOf(3), Key(), KeyOf(77)};
  ResidencyInfo states[3];
  ASSERT_EQ(h->GetResidencyBatch(batch, states, 3), E_SUCCESS);
  EXPECT_EQ(states[0].state, KEY_STATE_NOT_RESIDENT);
  EXPECT_EQ(states[0].residentBytes, 130u);
  EXPECT_EQ(states[2].state, KEY_STATE_NOT_FOUND);
  h->Release();
}

TEST_F(ContainerHandlerTest, ThousandsOfObjectsReadBackAfterReopening) {
  constexpr uint32_t kObjects = 3000;
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  // The handler is released after the last store, so the later checks depend on what reached the
  // files and not on this handler's memory.
  for (uint32_t i = 0; i < kObjects; ++i) ASSERT_TRUE(Store(h, i)) << i;
  h->Release();
  // Reopening checks the segment headers against the index.
  test::LogCapture log;
  h = Open(true);
  ASSERT_NE(h, nullptr) << log.All();
  uint32_t bad = 0;
  for (uint32_t i = 0; i < kObjects; ++i) bad += !Matches(h, i);
  EXPECT_EQ(bad, 0u);
  ContainerIndexInfo info;
  ASSERT_FALSE(h->GetIndex()->GetIndexInfo(&info));
  // Segment headers are index entries of their own, so the count is 3000 + 16 = 3016 and not the
  // number of stored objects.
  EXPECT_EQ(info.keyCount, kObjects + 16) << "the objects and one segment's headers";
  h->Release();
  // A clean reopening must not leave a marker, since a marker is how a refused container is
  // flagged for repair.
  int value = -1;
  EXPECT_FALSE(HasRepairMarker(dir_.path().c_str(), &value));
}

// Each case stores one object, releases the container, damages its files directly and opens it
// again. A refusal must come with both the failure code and a repair marker; tolerated damage must
// leave the object readable and no marker.
TEST_F(ContainerHandlerTest, DamagedIndexOrSegmentHeadersRefuseTheContainer) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> damage;
    bool refused;
  } cases[] = {
      {"a header moved to another slot",
       [](const std::string& data) {
         // Header 0 copied over header 2: its key maps to location 0, not 60.
         ContainerStorage s(data.c_str(), 256, 30, false);
         // Segment headers are 30 bytes each and lie side by side at the start, so header n begins
         // at n * 30 and header 2 at 60.
         uint8_t h[30];
         uint32_t got = 0;
         ASSERT_EQ(s.Read(h, 0, 30, &got), E_SUCCESS);
         ASSERT_EQ(s.Write(h, 60, 30), E_SUCCESS);
       },
       true},
      {"a header of a key the index lacks",
       [](const std::string& data) {
         ContainerStorage s(data.c_str(), 256, 30, false);
         uint8_t h[30];
         const uint8_t key[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
         // This header is well formed and its span {30, 30} agrees with the place it is written
         // to, so the key that the index does not know is the only thing wrong with it.
         RecordHeader::Build(h, key, 9, {30, 30}, RecordHeader::kSegmentChannel);
         ASSERT_EQ(s.Write(h, 30, 30), E_SUCCESS);
       },
       true},
      {"a header with a bad checksum ends the check",
       [](const std::string& data) {
         ContainerStorage s(data.c_str(), 256, 30, false);
         uint8_t b = 0x5A;
         // Changes one byte inside header 1, which covers offsets 30 to 59. An unreadable header
         // only stops the scan; it does not contradict the index, so the container still opens.
         ASSERT_EQ(s.Write(&b, 30 + 16, 1), E_SUCCESS);
       },
       false},
      {"damaged newest index file with no older version",
       [](const std::string& data) {
         for (const auto& e : fs::directory_iterator(data))
           if (e.path().extension() == ".idx") {
             FILE* f = std::fopen(e.path().c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             // Overwrites 16 bytes from offset 8 in every index file, so there is no intact
             // version to fall back to.
             std::fseek(f, 8, SEEK_SET);
             std::fputs("garbage!garbage!", f);
             std::fclose(f);
           }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(Data(), ignored);
    // The marker lies beside the data folder, so removing that folder alone would carry the
    // previous case's marker into this one.
    fs::remove(dir_ / "data.mrk", ignored);
    dir_.MakeDir("data");
    ContainerHandler* h = Open();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Store(h, 1));
    h->Release();
    c.damage(Data());
    test::LogCapture log;
    Error e = E_SUCCESS;
    h = Open(true, &e);
    int value = -1;
    if (c.refused) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(e, E_FAILURE);
      ASSERT_TRUE(HasRepairMarker(dir_.path().c_str(), &value)) << log.All();
      EXPECT_EQ(value, REPAIR_CONTAINER_DAMAGED);
    } else {
      ASSERT_NE(h, nullptr) << log.All();
      EXPECT_TRUE(Matches(h, 1));
      EXPECT_FALSE(HasRepairMarker(dir_.path().c_str(), &value));
      h->Release();
    }
    // Only refused cases arrive here with a null pointer, and those are the ones that left a
    // marker behind.
    if (h == nullptr) RemoveRepairMarker(dir_.path().c_str());
  }
}

TEST_F(ContainerHandlerTest, DataWithoutSegmentHeadersPassesAndBadSegmentsLeaveAMarker) {
  {
    // The inner scope closes this storage before the container opens the same files.
    ContainerStorage s(Data().c_str(), 256, 30, false);
    const auto junk = Bytes(4096, 5);
    ASSERT_EQ(s.Write(junk.data(), 0, 4096), E_SUCCESS);
  }
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr) << "no reconstruction header found: nothing to check";
  h->Release();

  ContainerHandlerParams params;
  params.path = "";
  Error e = E_SUCCESS;
  test::LogCapture log;
  EXPECT_EQ(CreateContainerHandler(params, &e), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("no 'BasePath' specified"));
  // The path is refused for its length alone, before the folder's existence could matter.
  params.path = std::string(1021, 'a');
  EXPECT_EQ(CreateContainerHandler(params, &e), nullptr);
  EXPECT_TRUE(log.Contains("base path too long"));

  // A read-only container over a folder without an index is refused, and
  // LRU tracking needs a branch.
  params.path = (dir_ / "empty");
  params.readOnly = true;
  dir_.MakeDir("empty");
  EXPECT_EQ(CreateContainerHandler(params, &e), nullptr);
  params.path = Data();
  params.readOnly = false;
  // Asking for tracking without naming a branch does not fail the open. The container works but
  // reports that it has no LRU.
  params.lruTracking = true;
  params.lru.numShards = 4;
  params.lru.tableSize = 64;
  ContainerHandler* plain = CreateContainerHandler(params, &e);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->HasLRU());
  plain->Release();
  params.lru.branch = "main";
  ContainerHandler* tracked = CreateContainerHandler(params, &e);
  ASSERT_NE(tracked, nullptr);
  EXPECT_TRUE(tracked->HasLRU());
  tracked->Release();
  // The argument is the folder that contains the data folder, the same one the repair marker
  // functions take, not the data folder itself.
  EXPECT_TRUE(ContainerHandler::HasContainerData(dir_.path().c_str()));
  EXPECT_FALSE(ContainerHandler::HasContainerData((dir_ / "empty").c_str()));
}

// A read-only handler keeps the locations it read when it opened. Once those
// objects are removed and a later writer, alone with the container, hands
// their space to new objects, it must answer "not found" for the old keys,
// never the new objects' bytes.
TEST_F(ContainerHandlerTest, AReadOnlyHandlerNeverAnswersWithAnotherObjectsBytes) {
  constexpr uint32_t kObjects = 100;
  auto mapping = [](ContainerHandler* h, const Key& key) {
    ContainerKey k;
    std::memcpy(k.bytes, key.bytes, 9);
    ContainerFileSpan span;
    // An unmapped key gives the highest 64-bit value, which cannot be mistaken for a real offset
    // such as 0.
    return h->GetIndex()->GetKeyMapping(&span, k, 0) ? span.offset : ~uint64_t{0};
  };
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  for (uint32_t i = 0; i < kObjects; ++i) ASSERT_TRUE(Store(h, i, 1));
  h->Release();
  ContainerHandlerParams params;
  params.path = Data();
  params.readOnly = true;
  Error e = E_SUCCESS;
  ContainerHandler* reader = CreateContainerHandler(params, &e);
  ASSERT_NE(reader, nullptr) << GetErrorName(e);
  // Reading everything once shows that the reader knew all the old keys, so a later "not found"
  // comes from the removal and not from a reader that never had them.
  for (uint32_t i = 0; i < kObjects; ++i) ASSERT_TRUE(Matches(reader, i, 1));

  h = Open(true);
  ASSERT_NE(h, nullptr);
  for (uint32_t i = 0; i < kObjects; ++i) {
    const Key key = KeyOf(i, 1);
    const uint8_t* keys[1] = {key.bytes};
    ASSERT_EQ(h->RemoveKeys(1, 9, keys, 0), E_SUCCESS);
  }
  h->Release();
  h = Open(true);
  ASSERT_NE(h, nullptr);
  // Tag 2 gives new keys and new contents but the same sizes in the same order, so the new records
  // fit exactly into the space of the old ones.
  for (uint32_t i = 0; i < kObjects; ++i) ASSERT_TRUE(Store(h, i, 2));
  // Guards the premise of the test: without reuse of the space the reader could not return foreign
  // bytes, and the checks below would prove nothing.
  ASSERT_EQ(mapping(h, KeyOf(0, 2)), mapping(reader, KeyOf(0, 1))) << "the new objects did not take the old space";

  uint32_t answered = 0;
  for (uint32_t i = 0; i < kObjects; ++i) {
    std::vector<uint8_t> got(SizeOf(i));
    const QueryResult r = Read(reader, KeyOf(i, 1), kWholeKeySpan, got.data());
    answered += r.error == E_SUCCESS;
    // Success is let through here because the counter catches it. Any other answer, such as "not
    // available" or a general failure, fails at once with its name.
    EXPECT_TRUE(r.error == E_SUCCESS || r.error == E_NOT_FOUND) << GetErrorName(static_cast<Error>(r.error));
  }
  EXPECT_EQ(answered, 0u) << "removed objects answered with the bytes now in their place";
  for (uint32_t i = 0; i < kObjects; ++i) EXPECT_TRUE(Matches(h, i, 2));
  h->Release();
  reader->Release();
}

// Each thread writes objects under its own tag and probes those of the next thread, so 6 * 150 =
// 900 objects pass through one handler while others read them.
TEST_F(ContainerHandlerTest, ThreadsShareOneHandler) {
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  constexpr uint32_t kThreads = 6, kEach = 150;
  std::vector<std::thread> threads;
  // Threads only count failures, and the verdict is given after all have been joined.
  std::atomic<uint32_t> failures{0};
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        if (!Store(h, i, static_cast<uint8_t>(t + 1))) ++failures;
        if (!Matches(h, i, static_cast<uint8_t>(t + 1))) ++failures;
        // A neighbour's object is either absent or whole.
        const uint8_t other = static_cast<uint8_t>((t + 1) % kThreads + 1);
        uint8_t probe[8];
        QueryResult r = Read(h, KeyOf(i, other), {0, 8}, probe);
        // "Not available" counts as a failure, because it would mean that a record became visible
        // before its bytes did.
        if (r.error != E_SUCCESS && r.error != E_NOT_FOUND) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  for (uint32_t t = 0; t < kThreads; ++t)
    for (uint32_t i = 0; i < kEach; ++i) EXPECT_TRUE(Matches(h, i, static_cast<uint8_t>(t + 1)));
  h->Release();
}

TEST_F(ContainerHandlerTest, ProcessesShareOneContainer) {
  ContainerHandler* first = Open();
  ASSERT_NE(first, nullptr);
  // Creates the container before any child starts, so that every writer opens an existing one. It
  // is released before the forks, so no child inherits a live handler.
  first->Release();
  constexpr uint32_t kWriters = 4, kEach = 300;
  std::vector<pid_t> pids;
  for (uint32_t w = 0; w < kWriters; ++w) {
    pids.push_back(Spawn([&, w] {
      ContainerHandler* h = Open(true);
      if (h == nullptr) return 2;
      for (uint32_t i = 0; i < kEach; ++i) {
        if (!Store(h, i, static_cast<uint8_t>(w + 1))) return 3;
        // Objects of the writer before this one, possibly still being written.
        if (w > 0) {
          // Writer w stores under tag w + 1, so tag w belongs to the writer started just before
          // it.
          uint8_t probe[16];
          QueryResult r = Read(h, KeyOf(i, static_cast<uint8_t>(w)), {0, 16}, probe);
          // Once the first 16 bytes are readable the whole object has to be right. An object that
          // has not appeared yet is fine.
          if (r.error == E_SUCCESS && !Matches(h, i, static_cast<uint8_t>(w))) return 4;
        }
      }
      h->Release();
      return 0;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0) << "2: open, 3: store, 4: a torn object seen";
  ContainerHandler* h = Open(true);
  ASSERT_NE(h, nullptr);
  uint32_t bad = 0;
  for (uint32_t w = 0; w < kWriters; ++w)
    for (uint32_t i = 0; i < kEach; ++i) bad += !Matches(h, i, static_cast<uint8_t>(w + 1));
  EXPECT_EQ(bad, 0u);
  h->Release();
}

// The child sends an object's number through a pipe only after its store has returned success.
// Whatever number the parent has read is therefore acknowledged and must survive the kill.
TEST_F(ContainerHandlerTest, AWriterKilledMidWriteLosesNothingAcknowledged) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t writer = Spawn([&] {
    ::close(fds[0]);
    ContainerHandler* h = Open();
    if (h == nullptr) return 2;
    for (uint32_t i = 0;; ++i) {
      if (!Store(h, i)) return 3;
      if (::write(fds[1], &i, sizeof i) != sizeof i) return 4;
    }
  });
  ::close(fds[1]);
  // The parent has closed its own write end, so a writer that dies early ends the reading loop
  // with end of file instead of blocking it, and the count then falls short of 400.
  uint32_t acked = 0, last = 0;
  while (acked < 400 && ::read(fds[0], &last, sizeof last) == sizeof last) ++acked;
  ::kill(writer, SIGKILL);
  EXPECT_EQ(Wait(writer), 128 + SIGKILL);
  ::close(fds[0]);
  ASSERT_EQ(acked, 400u);
  test::LogCapture log;
  ContainerHandler* h = Open(true);
  ASSERT_NE(h, nullptr) << log.All();
  // Only objects 0 to 399 are checked. The writer may have stored more before the signal arrived,
  // and nothing is promised about those here.
  uint32_t bad = 0;
  for (uint32_t i = 0; i < acked; ++i) bad += !Matches(h, i);
  EXPECT_EQ(bad, 0u);
  // The container goes on taking objects after the crash.
  for (uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(Store(h, i, 0x77));
  for (uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(Matches(h, i, 0x77));
  h->Release();
}

TEST_F(ContainerHandlerTest, AFullDiskRefusesTheObjectAndKeepsTheOthers) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child moves to a mount namespace of its own and makes every mount a slave, so that the
    // small tmpfs does not spread to the rest of the system. This needs privileges, and code 77
    // turns a refusal into a skipped test.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        mount("tmpfs", Data().c_str(), "tmpfs", 0, "size=4m") != 0) {
      _exit(77);
    }
    ContainerHandler* h = Open();
    if (h == nullptr) _exit(1);
    uint32_t stored = 0;
    QueryResult r;
    // Each object is 64 KiB, so a 4 MiB file system holds fewer than 64 of them once headers and
    // index files take their share, and the loop soon ends.
    for (;; ++stored) {
      const auto data = Bytes(65536, stored);
      r = Alloc(h, KeyOf(stored), data.size(), data.data(), {0, data.size()});
      if (r.error != E_SUCCESS) break;
    }
    if (r.error != E_DISK_FULL || stored == 0) _exit(2);
    for (uint32_t i = 0; i < stored; ++i) {
      const auto want = Bytes(65536, i);
      std::vector<uint8_t> got(65536);
      if (Read(h, KeyOf(i), {0, 65536}, got.data()).error != E_SUCCESS || got != want) _exit(3);
    }
    uint8_t probe[4];
    // The refused object must be absent, not merely "not available", so its allocation has to be
    // undone when its bytes find no room.
    if (Read(h, KeyOf(stored), {0, 4}, probe).error != E_NOT_FOUND) _exit(4);
    // The refused object was the data files' doing; an index that can no
    // longer write its own files says so.
    if (h->GetStorageState() != E_SUCCESS) _exit(5);
    if (h->GetIndex()->Flush() != CE_DISK_FULL) _exit(6);
    if (h->GetStorageState() != E_DISK_FULL) _exit(7);
    // Room again: the index writes its files, every object still reads.
    if (mount("tmpfs", Data().c_str(), "tmpfs", MS_REMOUNT, "size=8m") != 0) _exit(77);
    if (h->GetIndex()->Flush() != CE_SUCCESS || h->GetStorageState() != E_SUCCESS) _exit(8);
    for (uint32_t i = 0; i < stored; ++i) {
      std::vector<uint8_t> got(65536);
      if (Read(h, KeyOf(i), {0, 65536}, got.data()).error != E_SUCCESS || got != Bytes(65536, i)) _exit(3);
    }
    h->Release();
    _exit(0);
  }
  const int code = Wait(child);
  if (code == 77) GTEST_SKIP() << "mounting a small tmpfs was refused here";
  EXPECT_EQ(code, 0) << "1: open, 2: no E_DISK_FULL, 3: an earlier object damaged, 4: the refused object is mapped, "
                        "5-8: storage state";
}

// Two handlers in one process share the folder. The new index files written by one are deleted
// before the other binds them, and only the handler that misses them may report a failure.
TEST_F(ContainerHandlerTest, StorageStateTurnsToFailureWhenAnIndexFileCannotBeBound) {
  ContainerHandler* reader = Open();
  ASSERT_NE(reader, nullptr);
  ContainerHandler* writer = Open(true);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(reader->GetStorageState(), E_SUCCESS);
  ASSERT_TRUE(Store(reader, 1));
  ASSERT_TRUE(Matches(reader, 1));
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Data()))
      if (entry.path().extension() == ".idx") names.insert(entry.path().string());
    return names;
  };
  // The writer announces new versions of the index files; they vanish
  // before the reader binds them.
  const std::set<std::string> before = files();
  ASSERT_TRUE(Store(writer, 2));
  ASSERT_EQ(writer->GetIndex()->Flush(), CE_SUCCESS);
  size_t removed = 0;
  for (const std::string& name : files())
    if (!before.count(name)) removed += std::filesystem::remove(name);
  // Without a new file to delete, the reader would have nothing to miss and the test would be
  // empty.
  ASSERT_GT(removed, 0u);
  test::LogCapture log;
  // The results are ignored on purpose. The lookups are there to make the reader notice the new
  // version and try to bind its files.
  for (uint32_t i = 1; i <= 2; ++i) Matches(reader, i);
  EXPECT_EQ(reader->GetStorageState(), E_FAILURE) << log.All();
  EXPECT_EQ(writer->GetStorageState(), E_SUCCESS) << "its own copies stay bound";
  writer->Release();
  reader->Release();
}

// A writer killed between the writes of one object left it unacknowledged:
// rebuilt from the data files alone, the object must be absent, never
// resident with bytes that were never written.
TEST_F(ContainerHandlerTest, ARebuildRestoresNoObjectWhoseBytesWereNeverAllWritten) {
  struct Case {
    const char* name;
    bool allocateFirst;  // the record exists (without bytes) before the writes
    uint32_t writes;     // queries writing the bytes, in equal parts
    uint32_t dieAt;      // before this data-file write after the allocation
  };
  const Case cases[] = {
      {"stored in one query, killed before the header that marks it complete", false, 1, 3},
      {"allocated, killed before its bytes", true, 1, 1},
      {"allocated, killed before its second half", true, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Data());
    dir_.MakeDir("data");
    ContainerHandler* h = Open();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Store(h, 1));
    h->Release();
    // The same bytes that storing object 2 would produce, created before the fork so that the
    // child and the parent's buffer agree on the size, 15839.
    const auto bytes = Bytes(SizeOf(2), 2 * 131);
    pid_t writer = Spawn([&] {
      ContainerHandler* mine = Open();
      if (mine == nullptr) return 2;
      if (c.allocateFirst && Alloc(mine, KeyOf(2), bytes.size()).error != E_SUCCESS) return 3;
      // The count starts here, after the optional allocation, so that the allocation's own writes
      // are not included. In the first case it runs over the writes of the combined query and
      // stops before the third.
      test::KillAt(test::KillCall::kPwrite, "/data.000", c.dieAt, false);
      if (!c.allocateFirst)
        return Alloc(mine, KeyOf(2), bytes.size(), bytes.data(), {0, bytes.size()}).error == E_SUCCESS ? 4 : 5;
      const size_t part = bytes.size() / c.writes;
      for (uint32_t i = 0; i < c.writes; ++i) {
        // The last part takes the remainder: 15839 bytes in two parts are 7919 from offset 0 and
        // 7920 from offset 7919.
        const size_t from = i * part, to = i + 1 == c.writes ? bytes.size() : from + part;
        if (Write(mine, KeyOf(2), {from, to - from}, bytes.data() + from).error != E_SUCCESS) return 6;
      }
      return 7;
    });
    // Any plain exit code means that the writer got past the chosen write, so the case would not
    // have tested the crash it describes.
    ASSERT_EQ(Wait(writer), 128 + SIGKILL);
    // The index is lost; only the data files remain to rebuild it from.
    for (const auto& f : fs::directory_iterator(Data()))
      if (f.path().extension() == ".idx") fs::remove(f.path());
    ASSERT_TRUE(RebuildContainerIndex(Data().c_str()));
    h = Open(true);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(Matches(h, 1));
    std::vector<uint8_t> got(bytes.size());
    // "Not available" would not do: the rebuild must not even restore a record for the unfinished
    // object.
    EXPECT_EQ(Read(h, KeyOf(2), kWholeKeySpan, got.data()).error, E_NOT_FOUND);
    h->Release();
  }
}

// The first store of a key is acknowledged; a second store of the same key is
// killed once it has rewritten a header. With the indices lost, the rebuild
// must still give the first object, whole and right.
TEST_F(ContainerHandlerTest, ASecondStoreKilledAfterItsHeaderLeavesTheFirstToARebuild) {
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Store(h, 1));
  pid_t writer = Spawn([&] {
    ContainerHandler* mine = Open();
    if (mine == nullptr) return 2;
    // With true the kill comes after the second data-file write, unlike the other tests, which
    // pass false and die before the write they name.
    test::KillAt(test::KillCall::kPwrite, "/data.000", 2, true);
    return Store(mine, 1) ? 4 : 5;
  });
  EXPECT_EQ(Wait(writer), 128 + SIGKILL);
  // The parent's handler stays open while the child works and dies, and is released before the
  // index files are deleted, so the rebuild starts with no handler on the container.
  h->Release();
  for (const auto& f : fs::directory_iterator(Data()))
    if (f.path().extension() == ".idx") fs::remove(f.path());
  ASSERT_TRUE(RebuildContainerIndex(Data().c_str()));
  h = Open(true);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Matches(h, 1));
  h->Release();
}

// A removed object's space goes to a writer that dies before its header, and
// then to another object: a rebuild brings back neither the removed key nor
// bytes that are not the key's.
TEST_F(ContainerHandlerTest, ARebuildBringsBackNothingOfARemovedObjectWhoseSpaceWasReused) {
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  const auto big = Bytes(20000, 7);
  ASSERT_EQ(Alloc(h, KeyOf(2), big.size(), big.data(), {0, big.size()}).error, E_SUCCESS);
  // Object 3 stays untouched next to the space that is about to be freed, so the rebuild has an
  // acknowledged object it must find.
  ASSERT_TRUE(Store(h, 3));
  const Key removed = KeyOf(2);
  const uint8_t* keys[1] = {removed.bytes};
  ASSERT_EQ(h->RemoveKeys(1, 9, keys, 0), E_SUCCESS);
  h->Release();
  // The freed space is handed out again only after the removing handler has been closed and the
  // container opened anew.
  h = Open();
  ASSERT_NE(h, nullptr);
  // The contents for keys 4 and 5 have equal length but different seeds, so one object's bytes
  // cannot pass for the other's.
  const auto small = Bytes(100, 9);
  pid_t writer = Spawn([&] {
    ContainerHandler* mine = Open();
    if (mine == nullptr) return 2;
    // Dies before its first data-file write, so key 4 is at most known to the index and leaves
    // none of its bytes in the data files.
    test::KillAt(test::KillCall::kPwrite, "/data.000", 1, false);
    return Alloc(mine, KeyOf(4), small.size(), small.data(), {0, small.size()}).error == E_SUCCESS ? 4 : 5;
  });
  EXPECT_EQ(Wait(writer), 128 + SIGKILL);
  const auto other = Bytes(100, 10);
  // A record here takes 100 + 30 = 130 bytes, far fewer than the 20030 freed, so much of the
  // removed object can still lie in the file when the rebuild reads it.
  ASSERT_EQ(Alloc(h, KeyOf(5), other.size(), other.data(), {0, other.size()}).error, E_SUCCESS);
  h->Release();
  for (const auto& f : fs::directory_iterator(Data()))
    if (f.path().extension() == ".idx") fs::remove(f.path());
  ASSERT_TRUE(RebuildContainerIndex(Data().c_str()));
  h = Open(true);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Matches(h, 3));
  std::vector<uint8_t> got(other.size());
  EXPECT_EQ(Read(h, KeyOf(5), kWholeKeySpan, got.data()).error, E_SUCCESS);
  EXPECT_EQ(got, other);
  EXPECT_EQ(Read(h, KeyOf(2), kWholeKeySpan, got.data()).error, E_NOT_FOUND);
  EXPECT_EQ(Read(h, KeyOf(4), kWholeKeySpan, got.data()).error, E_NOT_FOUND);
  h->Release();
}

// Waits up to the limit for a child; -1 (the child killed) when it is still running.
int WaitWithin(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// One process stopped while it holds the writer lock: a new process storing
// fails within the bound instead of hanging, and one that only reads what
// is published does not wait for the lock at all.
TEST_F(ContainerHandlerTest, AStoppedWriterStopsNobodyElse) {
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Store(h, 1));
  int stopped[2];
  ASSERT_EQ(pipe(stopped), 0);
  // Object 50 exists only to be removed by the holder, since the callback needs a key to be called
  // for.
  ASSERT_TRUE(Store(h, 50));
  pid_t holder = Spawn([&] {
    ContainerHandler* mine = Open();
    if (mine == nullptr) return 2;
    // A removal callback runs under the writer lock.
    const Key key = KeyOf(50);
    const uint8_t* keys[1] = {key.bytes};
    mine->GetIndex()->RemoveKeys(
        1, 9, keys, 0,
        [&](const ContainerKey&, ContainerFileSpan&) {
          (void)!write(stopped[1], "s", 1);
          raise(SIGSTOP);
        },
        0);
    return 3;
  });
  char c;
  // Returns once the holder is inside the callback and so owns the lock; starting the others
  // earlier could let them get ahead of it.
  ASSERT_EQ(read(stopped[0], &c, 1), 1);
  int status = 0;
  // The byte arrives just before the holder stops itself, so this waits for the actual stop.
  // WUNTRACED makes waitpid report a stopped child and not only an ended one.
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));

  pid_t storer = Spawn([&] {
    // Set in the child only, so the parent keeps its own bound. With 300 ms a refused store
    // returns long before the 20 seconds the parent allows.
    MultiProcessIndex::SetWaitBound(std::chrono::milliseconds(300));
    ContainerHandler* mine = Open();
    if (mine == nullptr) return 2;
    const auto data = Bytes(SizeOf(2), 2 * 131);
    const Error stored = static_cast<Error>(Alloc(mine, KeyOf(2), data.size(), data.data(), {0, data.size()}).error);
    const bool read = Matches(mine, 1);
    mine->Release();
    // The store must fail with busy and nothing else, giving 3 otherwise. Reading must still work
    // afterwards, giving 4 if it does not.
    return stored != E_BUSY ? 3 : read ? 0 : 4;
  });
  // This child sets no bound, because opening an existing container and reading published objects
  // must finish without waiting for the lock.
  pid_t reader = Spawn([&] {
    ContainerHandler* mine = Open(true);
    if (mine == nullptr) return 2;
    const bool read = Matches(mine, 1);
    mine->Release();
    return read ? 0 : 3;
  });
  EXPECT_EQ(WaitWithin(storer, std::chrono::seconds(20)), 0);
  EXPECT_EQ(WaitWithin(reader, std::chrono::seconds(20)), 0);
  // SIGKILL ends a stopped process without it having to be continued first.
  kill(holder, SIGKILL);
  EXPECT_EQ(Wait(holder), 128 + SIGKILL);
  // Once the stopped holder is gone the lock is free again.
  EXPECT_TRUE(Store(h, 3));
  h->Release();
}

// The first process to open a container needs the writer lock to make its
// index, and every opener waits for whoever initialises the shared block: a
// holder that never lets go makes it answer busy after the one bound, with
// the holder named, also to an opener that expects an existing container
// and would otherwise try again to make an empty one.
TEST_F(ContainerHandlerTest, AFirstOpenerFacingAStuckHolderIsToldBusy) {
  // Locks the same file that the container's index uses. It then sleeps for good with the lock
  // still in scope, so only the kill frees it.
  const auto holdTheWriterLock = [&](int held) {
    qhl::MutexLock lock((Data() + "/index").c_str(), 0);
    if (!lock.Lock()) return;
    (void)!write(held, "h", 1);
    pause();
  };
  struct Case {
    const char* name;
    std::function<void(int held)> hold;  // writes to held once it holds, then never lets go
    const char* waited;
    bool expectExisting = false;
  } cases[] = {
      {"the writer lock", holdTheWriterLock, "writer lock not obtained within 300 ms"},
      {"the writer lock, opened as existing", holdTheWriterLock, "writer lock not obtained within 300 ms", true},
      {"stopped while initialising the shared block",
       [&](int held) {
         // Binds the block the opener will meet, with the index's options and block size. The
         // callback runs during initialisation, so the block counts as unfinished from the moment
         // the byte is written, even before the stop takes effect.
         qhl::ShmemOptions options = qhl::kIndexShmemOptions;
         options.size = MultiProcessIndex::kBlockSize4;
         qhl::ShmemFile block(options);
         block.Bind((Data() + "/shmem").c_str(),
                    [&](void*, size_t) {
                      (void)!write(held, "h", 1);
                      raise(SIGSTOP);
                    },
                    0);
       },
       "still being initialised after 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Data());
    dir_.MakeDir("data");
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t holder = Spawn([&] {
      c.hold(held[1]);
      return 3;
    });
    char ch;
    // Waits until the holder is in place; otherwise the open below could win the race and succeed.
    ASSERT_EQ(read(held[0], &ch, 1), 1);
    close(held[0]);
    close(held[1]);
    // The bound belongs to the whole process and the open runs in this one, so it is raised again
    // after the check to keep 300 ms out of the opening below and of later tests.
    MultiProcessIndex::SetWaitBound(std::chrono::milliseconds(300));
    Error e = E_SUCCESS;
    {
      test::LogCapture log;
      EXPECT_EQ(Open(c.expectExisting, &e), nullptr);
      EXPECT_EQ(e, E_BUSY);
      // One wait, however often the open is tried, and its holder named.
      EXPECT_EQ(log.Count(c.waited), 1) << log.All();
      // The blank and bracket after the number keep process 12 from being found in a line about
      // process 123.
      EXPECT_TRUE(log.Contains("process " + std::to_string(holder) + " (")) << log.All();
    }
    MultiProcessIndex::SetWaitBound(std::chrono::milliseconds(30000));
    kill(holder, SIGKILL);
    EXPECT_EQ(Wait(holder), 128 + SIGKILL);
    // With the holder gone, the interrupted state it left must not stop a normal open.
    ContainerHandler* h = Open(false, &e);
    ASSERT_NE(h, nullptr) << GetErrorName(e);
    h->Release();
  }
}

// A refusal's line names its values where its words say, with nothing left
// over at the end and no quote left open.
TEST_F(ContainerHandlerTest, RefusalLinesReadWhole) {
  ContainerHandler* h = Open();
  ASSERT_NE(h, nullptr);
  {
    test::LogCapture log;
    EXPECT_EQ(Alloc(h, KeyOf(1), uint64_t{1} << 31).error, E_INVALID_ARGUMENT);
    // Compares the entire line, so a leftover argument or an unclosed quote would show. The number
    // is 2^31 in decimal.
    EXPECT_EQ(log.LastMessage(), "The 'maxSize' 2147483648 is greater than the allowed key data size");
  }
  ASSERT_TRUE(Store(h, 1));
  h->Release();
  // Header 0 copied over header 2: its key maps to location 0, not 60.
  {
    ContainerStorage s(Data().c_str(), 256, 30, false);
    uint8_t header[30];
    uint32_t got = 0;
    ASSERT_EQ(s.Read(header, 0, 30, &got), E_SUCCESS);
    ASSERT_EQ(s.Write(header, 60, 30), E_SUCCESS);
  }
  test::LogCapture log;
  EXPECT_EQ(Open(true), nullptr);
  const std::string all = log.All();
  // The line break belongs to the searched text, so nothing may follow the closing quote after 60.
  EXPECT_NE(all.find("Fetched span offset: '0' does not match header offset: '60'\n"), std::string::npos) << all;
  RemoveRepairMarker(dir_.path().c_str());
}

}  // namespace
}  // namespace kavo
