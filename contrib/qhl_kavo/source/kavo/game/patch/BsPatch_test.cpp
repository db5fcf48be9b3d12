/*
 * Exercises BsPatch and checks the rebuilt bytes, the error and log message, and the queries
 * issued on the way. A test describes a patch as PatchParts, serialises it with BuildPatch or gets
 * one from DiffFiles, and usually runs it through PatchRun, which keeps base, patch and target in
 * separate handlers so that the queries of each side can be examined alone. Apply supplies an
 * independently computed target for hand-written triplets, and SmallPatch is the valid patch that
 * the failure tests damage.
 */
#include "kavo/patch/BsPatch.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::BuildPatch;
using testing::Bytes;
using testing::MakeKey;
using testing::MemoryHandler;
using testing::PatchParts;
using testing::Triplet;

const Key kBase = MakeKey(0xba);
const Key kPatch = MakeKey(0xfa);
const Key kTarget = MakeKey(0x7a);

using testing::RandomBytes;

// The target a patch describes, computed directly over whole strings.
Bytes Apply(const Bytes& base, const PatchParts& p) {
  Bytes out;
  int64_t bp = 0;
  size_t d = 0, e = 0;
  for (const Triplet& t : p.triplets) {
    // The sum is cut back to a char, so each byte is added modulo 256.
    for (int64_t i = 0; i < t.add; ++i) out += static_cast<char>(p.diff[d++] + base[bp + i]);
    bp += t.add;
    // Copied bytes leave bp alone; only add and seek move it.
    out += p.extra.substr(e, t.copy);
    e += t.copy;
    bp += t.seek;
  }
  return out;
}

struct PatchRun {
  Corvanta::Lock::RefPtr<MemoryHandler> base = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> patch = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> out = Corvanta::Lock::MakeRef<MemoryHandler>();
  uint64_t baseSize = 0;

  PatchRun(const Bytes& baseBytes, const Bytes& patchBytes) : baseSize(baseBytes.size()) {
    base->Put(kBase, baseBytes);
    patch->Put(kPatch, patchBytes);
  }

  // Without a buffer the run writes through its own one for kTarget, and the default maxTarget is
  // the largest uint64_t, so only tests that pass a smaller value meet the target limit.
  QueryResult Go(uint64_t blockSize, uint64_t memoryLimit, PatchWriteBuffer* buffer = nullptr,
                 uint64_t maxTarget = ~uint64_t{0}) {
    PatchQuery b(base.Get(), kBase, 0);
    PatchQuery p(patch.Get(), kPatch, 0);
    PatchWriteBuffer own(out.Get(), kTarget);
    return BsPatch(b, p, buffer ? *buffer : own, blockSize, memoryLimit, {baseSize, maxTarget});
  }
};

TEST(BsPatchTest, HandWrittenTripletsGiveTheSameTargetWhateverTheChunking) {
  const Bytes base = RandomBytes(3000, 1);
  PatchParts p;
  // A seek-only start, adds, copies, a backward seek, a forward seek over the page cache, and
  // an add-only and a copy-only triplet.
  p.triplets = {{0, 0, 400}, {0, 0, -100},    {700, 20, -300}, {50, 0, 1500},
                {0, 33, 0},  {600, 5, -2500}, {120, 0, 0},     {3, 1, 0}};
  for (const Triplet& t : p.triplets) {
    p.diff += RandomBytes(t.add, static_cast<uint32_t>(p.diff.size() + 7));
    p.extra += RandomBytes(t.copy, static_cast<uint32_t>(p.extra.size() + 9));
  }
  const Bytes expected = Apply(base, p);
  p.newSize = static_cast<int64_t>(expected.size());
  const Bytes patch = BuildPatch(p);

  struct Case {
    uint64_t block, memory;
  } cases[] = {{16384, 3 << 20}, {7, 16}, {1, 1}, {4096, 600}, {100, 3000}};
  // The pairs run from one block larger than the whole target down to single-byte blocks with a
  // memory limit of 1; the result must not depend on either number.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Bytes(std::to_string(c.block) + "/" + std::to_string(c.memory)));
    PatchRun run(base, patch);
    QueryResult r = run.Go(c.block, c.memory);
    ASSERT_EQ(r.error, E_SUCCESS);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(run.out->Get(kTarget), expected);
  }
}

TEST(BsPatchTest, DiffOfTwoRealFilesRebuildsTheTarget) {
  Bytes base = RandomBytes(300000, 2);
  Bytes target = base;
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) target[rng() % target.size()] = static_cast<char>(rng());
  // A replacement that starts within 100 bytes of the end removes fewer bytes than it inserts, so
  // the target can grow slightly here.
  for (int i = 0; i < 20; ++i) target.replace(rng() % target.size(), 100, RandomBytes(100, i));
  target += RandomBytes(5000, 4);
  // The prefix covers a target much shorter than its base.
  const Bytes shorter = target.substr(0, 123457);
  for (const Bytes& t : {target, shorter}) {
    PatchRun run(base, testing::DiffFiles(base, t));
    ASSERT_EQ(run.Go(16384, 1 << 20).error, E_SUCCESS);
    // EXPECT_TRUE on the comparison keeps a failure from printing hundreds of kilobytes.
    EXPECT_TRUE(run.out->Get(kTarget) == t);
  }
}

TEST(BsPatchTest, HeaderIntegersAreSignAndMagnitude) {
  // The sign is the top bit of the last byte and the magnitude is little-endian. The explicit
  // length 8 is needed because the literals contain zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(testing::SignMagnitude(-1), Bytes("\x01\0\0\0\0\0\0\x80", 8));
  EXPECT_EQ(testing::SignMagnitude(256), Bytes("\0\x01\0\0\0\0\0\0", 8));
  // A header length of -1 is refused; a new size of 256 produces 256 bytes.
  PatchParts p;
  p.triplets = {{0, 256, 0}};
  p.extra = RandomBytes(256, 5);
  p.newSize = 256;
  PatchRun ok(Bytes(), BuildPatch(p));
  ASSERT_EQ(ok.Go(64, 64).error, E_SUCCESS);
  EXPECT_EQ(ok.out->Get(kTarget), p.extra);
}

TEST(BsPatchTest, EmptyTargetAllocatesAndReadsNoTriplet) {
  PatchParts p;  // no triplets at all: reading one would fail
  PatchRun run(RandomBytes(10, 6), BuildPatch(p));
  ASSERT_EQ(run.Go(16, 16).error, E_SUCCESS);
  std::vector<QueryParams> writes = run.out->Queries();
  // An empty target still has to create its key: one allocation of size 0 and no data write.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].kind, QA_ALLOC_KEY);
  EXPECT_EQ(writes[0].maxSize, 0u);
  EXPECT_TRUE(run.out->Has(kTarget));
}

// Valid for any base of at least 10 bytes: 10 bytes of base, each raised by one, then "hello",
// which makes the 15 bytes of newSize.
PatchParts SmallPatch() {
  PatchParts p;
  p.triplets = {{10, 5, 0}};
  p.diff = Bytes(10, '\1');
  p.extra = "hello";
  p.newSize = 15;
  return p;
}

TEST(BsPatchTest, MalformedPatchesFailWithDataError) {
  const Bytes base = RandomBytes(100, 7);
  auto withTriplets = [](std::vector<Triplet> t, int64_t newSize) {
    PatchParts p = SmallPatch();
    p.triplets = std::move(t);
    p.newSize = newSize;
    // Both streams are longer than any case consumes, so a failure comes from the triplets and not
    // from a stream running out.
    p.diff = Bytes(200, '\0');
    p.extra = Bytes(200, 'x');
    return BuildPatch(p);
  };
  const Bytes good = BuildPatch(SmallPatch());
  Bytes badMagic = good;
  badMagic[7] = '2';
  const Bytes controlLength = good.substr(8, 8);
  // Reads only the lowest byte of the control length at offset 8, which is enough while the
  // compressed control stream is under 256 bytes. The mask undoes sign extension of char.
  const uint64_t control = static_cast<uint64_t>(controlLength[0] & 0xff);
  Bytes cutTriplet = good;
  {
    PatchParts p = SmallPatch();
    // The control stream holds 16 of the 24 bytes of a triplet while the header lengths are
    // correct, so the header check passes and the triplet read is what fails.
    Bytes partial = testing::Deflate(testing::SignMagnitude(10) + testing::SignMagnitude(5));
    cutTriplet = "ZBSDIFF1" + testing::SignMagnitude(static_cast<int64_t>(partial.size())) +
                 testing::SignMagnitude(static_cast<int64_t>(testing::Deflate(p.diff).size())) +
                 testing::SignMagnitude(15) + partial + testing::Deflate(p.diff) + testing::Deflate(p.extra);
  }
  // The message tells the checks apart, since every case ends in the same error code. Entries that
  // omit maxTarget and memory get no target limit and 64 bytes of memory.
  struct Case {
    const char* name;
    Bytes patch;
    const char* message;
    uint64_t maxTarget = ~uint64_t{0};
    uint64_t memory = 64;
  } cases[] = {
      {"magic", badMagic, "failed to read the patch info: E_DATA_ERROR"},
      {"short", good.substr(0, 31), "failed to read the patch info: E_DATA_ERROR"},
      {"negative control", testing::BuildPatchWithHeader(SmallPatch(), -1, 10, 15), "bad patch header"},
      {"control past end", testing::BuildPatchWithHeader(SmallPatch(), 1 << 20, 10, 15), "bad patch header"},
      {"diff past end", testing::BuildPatchWithHeader(SmallPatch(), int64_t(control), 1 << 20, 15), "bad patch header"},
      {"negative size", testing::BuildPatchWithHeader(SmallPatch(), int64_t(control), 10, -15), "bad patch header"},
      {"larger than expected", good, "bad patch header", 14},
      {"add past new size", withTriplets({{16, 0, 0}}, 15), "diffBytes 16, newSize 15"},
      {"negative add", withTriplets({{-1, 16, 0}}, 15), "diffBytes -1"},
      {"copy past new size", withTriplets({{10, 6, 0}}, 15), "found the abnormal size problem: E_DATA_ERROR"},
      {"seek-only triplets until the control stream ends", withTriplets(std::vector<Triplet>(50, {0, 0, 1}), 15),
       "failed to read a control data triplet: E_DATA_ERROR"},
      {"seek before base", withTriplets({{5, 0, -10}, {5, 5, 0}}, 15), "base range outside the base"},
      {"add past base", withTriplets({{5, 0, 95}, {6, 4, 0}}, 15), "base range outside the base"},
      {"triplet cut short", cutTriplet, "failed to read a control data triplet: E_DATA_ERROR"},
      {"diff stream cut short", good.substr(0, 32 + control + 4), "bad patch header"},
      {"no memory for the base", good, "failed to get the base data", ~uint64_t{0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchRun run(base, c.patch);
    test::LogCapture log;
    QueryResult r = run.Go(8, c.memory, nullptr, c.maxTarget);
    EXPECT_EQ(r.error, E_DATA_ERROR);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ClientUpdate", c.message)) << log.Count();
  }
}

TEST(BsPatchTest, TruncatedStreamsAndFailedReadsEndTheApplication) {
  const Bytes base = RandomBytes(100, 8);
  PatchParts p = SmallPatch();
  Bytes patch = BuildPatch(p);
  // The extra stream loses its last bytes: the patch still fits its header.
  PatchRun cut(base, patch.substr(0, patch.size() - 6));
  EXPECT_EQ(cut.Go(8, 64).error, E_DATA_ERROR);

  PatchRun failing(base, patch);
  failing.base->FailKey(kBase, E_IO_ERROR);
  test::LogCapture log;
  QueryResult r = failing.Go(8, 64);
  EXPECT_EQ(r.error, E_IO_ERROR);
  EXPECT_TRUE(log.Contains("BsPatch: failed to get the base data: E_IO_ERROR, offset 0, readMax 8"));

  PatchRun noPatch(base, patch);
  noPatch.patch->FailKey(kPatch, E_NOT_FOUND);
  EXPECT_EQ(noPatch.Go(8, 64).error, E_NOT_FOUND);
  // A patch that cannot be read must fail before the target is touched, so not even an allocation
  // reaches the output handler.
  EXPECT_TRUE(noPatch.out->Queries().empty());
}

TEST(BsPatchTest, WholeTargetRequestIsAssembledInTheCallersBuffer) {
  const Bytes base = RandomBytes(5000, 9);
  Bytes target = base;
  target[100] ^= 1;
  target[4000] ^= 1;
  const Bytes patch = testing::DiffFiles(base, target);
  {
    PatchRun run(base, patch);
    // The request is 10 bytes longer than the target, so it covers all of it, and the write must
    // still span only target.size() bytes.
    Bytes into(target.size() + 10, '\0');
    PatchWriteBuffer buffer(run.out.Get(), kTarget, 0, into.size(), into.data());
    ASSERT_EQ(run.Go(64, 256, &buffer).error, E_SUCCESS);
    EXPECT_EQ(into.substr(0, target.size()), target);
    std::vector<QueryParams> q = run.out->Queries();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].kind, QA_WRITE_DATA);
    EXPECT_EQ(q[1].span, (FileSpan{0, target.size()}));
    EXPECT_EQ(run.out->Get(kTarget), target);
  }
  {
    // A part of the target: copied out, while the whole target is still stored in blocks.
    PatchRun run(base, patch);
    Bytes into(300, '\0');
    PatchWriteBuffer buffer(run.out.Get(), kTarget, 3950, into.size(), into.data());
    ASSERT_EQ(run.Go(64, 256, &buffer).error, E_SUCCESS);
    EXPECT_EQ(into, target.substr(3950, 300));
    // One query besides the block writes: 5000 bytes in blocks of 64 give (5000 + 63) / 64 = 79
    // writes, 80 queries in all.
    EXPECT_EQ(run.out->Queries().size(), 1 + (target.size() + 63) / 64);
    EXPECT_EQ(run.out->Get(kTarget), target);
  }
}

TEST(BsPatchTest, SmallReadsOutsideTheWindowUseThePageCache) {
  const Bytes base = RandomBytes(4096, 10);
  PatchParts p;
  // The second add reads base 1000 to 1100, outside the first 512 bytes already loaded and across
  // the boundary at 1024, so it costs two more reads of 512 bytes.
  p.triplets = {{300, 0, 700}, {100, 0, 0}};
  p.diff = Bytes(400, '\0');
  p.newSize = 400;
  PatchRun run(base, BuildPatch(p));
  ASSERT_EQ(run.Go(16384, 512).error, E_SUCCESS);
  std::vector<FileSpan> spans;
  for (const QueryParams& q : run.base->Queries()) spans.push_back(q.span);
  EXPECT_EQ(spans, (std::vector<FileSpan>{{0, 512}, {512, 512}, {1024, 512}}));
  EXPECT_EQ(run.out->Get(kTarget), base.substr(0, 300) + base.substr(1000, 100));

  // The very first small read loads the window instead.
  p.triplets = {{10, 0, 0}};
  p.diff = Bytes(10, '\0');
  p.newSize = 10;
  PatchRun first(base, BuildPatch(p));
  ASSERT_EQ(first.Go(16384, 512).error, E_SUCCESS);
  ASSERT_EQ(first.base->Queries().size(), 1u);
  EXPECT_EQ(first.base->Queries()[0].span, (FileSpan{0, 512}));
}

TEST(BsPatchTest, ReadsCarryPatchWorkFlags) {
  PatchRun run(RandomBytes(100, 11), BuildPatch(SmallPatch()));
  PatchQuery b(run.base.Get(), kBase, QF_MAKE_RESIDENT);
  PatchQuery p(run.patch.Get(), kPatch, 0);
  PatchWriteBuffer out(run.out.Get(), kTarget);
  ASSERT_EQ(BsPatch(b, p, out, 8, 64, {100, ~uint64_t{0}}).error, E_SUCCESS);
  // The caller's own flag on the base query must survive next to the added one, while writes to
  // the target carry neither.
  for (const QueryParams& q : run.base->Queries()) EXPECT_EQ(q.flags, QF_MAKE_RESIDENT | QF_PATCH_WORK);
  for (const QueryParams& q : run.patch->Queries()) EXPECT_EQ(q.flags, uint32_t{QF_PATCH_WORK});
  for (const QueryParams& q : run.out->Queries()) EXPECT_EQ(q.flags, 0u);
}

}  // namespace
}  // namespace kavo
