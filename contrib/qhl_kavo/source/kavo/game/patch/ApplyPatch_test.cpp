/*
 * Runs ApplyPatch against in-memory stores, with real encodings and patches made on the spot. A
 * fixture encodes a base and a target, puts the base and the patch into separate stores and fills
 * in the application record. The tests then compare the built target byte for byte with a direct
 * encoding, damage one input at a time to check the error, the log and the cleanup, and check the
 * early exits that must leave the patch alone. Fixed seeds keep the data the same from run to run.
 */
#include "kavo/patch/ApplyPatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::Bytes;
using testing::MakeKey;
using testing::MemoryHandler;

constexpr uint64_t kKiB = 1024;

struct Encoded {
  Bytes bytes;
  Key eKey;
};

Encoded Encode(const Bytes& plain, const std::string& spec) {
  std::unique_ptr<Encoder> encoder;
  EXPECT_EQ(Encoder::Create(plain.size(), spec, true, nullptr, nullptr, &encoder), E_SUCCESS);
  std::vector<uint8_t> out;
  EXPECT_EQ(encoder->EncodeAll(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &out), E_SUCCESS);
  return {Bytes(out.begin(), out.end()), encoder->GetEKey()};
}

// Matches the 16-byte digest that ApplyPatch computes over the decoded target.
Key ContentKey(const Bytes& data) { return Key(testing::Md5Bytes(data).data(), 16); }

// A target made from the base by scattered edits, a replaced run and a new tail
// (or a cut), so that the patch has adds, copies and seeks throughout.
Bytes Edit(const Bytes& base, size_t targetSize, uint32_t seed) {
  std::mt19937 rng(seed);
  // For a target shorter than the base this makes the cut; otherwise the whole base is kept and
  // the tail is added last.
  Bytes t = base.substr(0, std::min(base.size(), targetSize));
  for (int i = 0; i < 300; ++i) t[rng() % t.size()] = static_cast<char>(rng());
  // Replacing 500 bytes by 500 keeps later offsets in place. The text must be longer than 500
  // bytes, or the modulus would be zero or wrap around.
  for (int i = 0; i < 10; ++i) t.replace(rng() % (t.size() - 500), 500, testing::RandomBytes(500, seed + i));
  if (t.size() < targetSize) t += testing::CompressibleBytes(targetSize - t.size(), seed + 99);
  return t;
}

// Text, then noise: the encoded object is neither tiny nor its plain size.
Bytes HalfCompressible(size_t n) { return testing::CompressibleBytes(n / 2, 1) + testing::RandomBytes(n - n / 2, 3); }

// An encoded base in a store, a patch to the target in a patch store, and the
// record that asks for the target to be built beside the base.
struct Fixture {
  // The target is edited from the base in the constructor's initialiser list, so base must stay
  // declared before target.
  Bytes base, target;
  std::string spec;
  Encoded encodedBase, encodedTarget;
  // Base and target share this store, as in ApplyPatch. The patches have their own, so the queries
  // sent for them can be counted apart.
  Corvanta::Lock::RefPtr<MemoryHandler> store = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> patches = Corvanta::Lock::MakeRef<MemoryHandler>();
  PatchApplication app;

  // patchSize is left at its default here; a test that wants the length check sets it.
  Fixture(size_t baseSize, size_t targetSize, std::string encodingSpec, uint32_t memoryLimit = 1 << 20)
      : base(HalfCompressible(baseSize)), target(Edit(base, targetSize, 2)), spec(std::move(encodingSpec)) {
    encodedBase = Encode(base, spec);
    encodedTarget = Encode(target, spec);
    store->Put(encodedBase.eKey, encodedBase.bytes);
    patches->Put(MakeKey(0xc0), testing::DiffFiles(base, target));
    app.storageHandler = store.Get();
    app.patchHandler = patches.Get();
    app.targetCKey = ContentKey(target);
    app.targetSize = target.size();
    app.targetEKey = encodedTarget.eKey;
    app.targetESize = encodedTarget.bytes.size();
    app.targetSpec = spec;
    app.baseEKey = encodedBase.eKey;
    app.baseSize = base.size();
    app.patchKey = MakeKey(0xc0);
    app.memoryLimit = memoryLimit;
  }
};

TEST(ApplyPatchTest, BuildsTheEncodedTargetFromTheEncodedBase) {
  struct Case {
    uint64_t baseSize, targetSize;
    const char* spec;
    uint32_t memoryLimit;
  } cases[] = {
      // Blocks of the encoding that do not line up with the 128 KiB patch blocks.
      {5 * 128 * kKiB + 777, 7 * 128 * kKiB + 1, "b:{100K*=z}", 1 << 20},
      // A shorter target, and a base window smaller than one patch block.
      {6 * 128 * kKiB - 3, 3 * 128 * kKiB + 5, "b:{256K*=z}", 64 * kKiB},
      // Several encodings inside one object.
      {4 * 128 * kKiB + 9, 4 * 128 * kKiB + 12345, "b:{64K*3=n,*=z}", 3 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baseSize << " -> " << c.targetSize << " " << c.spec);
    Fixture f(c.baseSize, c.targetSize, c.spec, c.memoryLimit);
    // With the true length in the record, the length check is run on the success path too.
    f.app.patchSize = f.patches->Get(f.app.patchKey).size();
    ASSERT_EQ(ApplyPatch(f.app), E_SUCCESS);
    EXPECT_TRUE(f.store->Get(f.app.targetEKey) == f.encodedTarget.bytes) << "the target as its own encoding gives it";
    EXPECT_TRUE(f.store->Get(f.app.baseEKey) == f.encodedBase.bytes) << "the base is left alone";
    EXPECT_TRUE(f.patches->Has(f.app.patchKey));
  }
}

TEST(ApplyPatchTest, FailedApplicationDropsThePatchAndThePartialTarget) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> breakIt;
    Error expected;
    const char* line;  // the message that names the failed step
  } cases[] = {
      {"the base store fails partway",
       [](Fixture& f) {
         // Half of the encoded base can still be read, so the failure comes in the middle of
         // patching and not at the residency check.
         f.store->FailBeyond(f.app.baseEKey, QA_READ_DATA, f.encodedBase.bytes.size() / 2, E_IO_ERROR);
       },
       E_IO_ERROR, "BsPatch: failed to get the base data"},
      {"the target store fails partway",
       [](Fixture& f) {
         // The first half of the encoded target is accepted, which leaves a partial object that
         // the cleanup has to remove.
         f.store->FailBeyond(f.app.targetEKey, QA_WRITE_DATA, f.encodedTarget.bytes.size() / 2, E_DISK_FULL);
       },
       E_DISK_FULL, "BsPatch: failed to write the patch-applied data"},
      {"the patch builds other bytes than the target E-key",
       [](Fixture& f) {
         // Inside a stored block, so that the encoded size stays that of the target.
         Bytes wrong = f.target;
         // With 100K blocks, offset 150000 lies in the second of the three stored ones. The patch
         // itself applies without error, and the mismatch shows once the encoded file is checked.
         wrong[150000] ^= 1;
         f.patches->Put(f.app.patchKey, testing::DiffFiles(f.base, wrong));
       },
       E_DATA_ERROR, "E-key mismatch after writing encoded file"},
      {"the E-key fits the patched bytes but their MD5 is not the target C-key",
       [](Fixture& f) {
         // The E-key and encoded size are retaken from the wrong bytes, so the encoding check
         // passes. The C-key still names the right target, which leaves the MD5 comparison to
         // catch the change.
         Bytes wrong = f.target;
         wrong[7] ^= 1;
         f.patches->Put(f.app.patchKey, testing::DiffFiles(f.base, wrong));
         Encoded e = Encode(wrong, f.spec);
         f.app.targetEKey = e.eKey;
         f.app.targetESize = e.bytes.size();
       },
       E_DATA_ERROR, "does not match its key"},
      {"the stored patch is shorter than its record says",
       [](Fixture& f) {
         const Bytes patch = testing::DiffFiles(f.base, f.target);
         // The record keeps the full length while the store holds one byte less, so ApplyPatch
         // refuses the patch before BsPatch reads it.
         f.app.patchSize = patch.size();
         f.patches->Put(f.app.patchKey, patch.substr(0, patch.size() - 1));
       },
       E_DATA_ERROR, "bytes, not the"},
      {"the patch makes a shorter target than the record says",
       [](Fixture& f) { f.patches->Put(f.app.patchKey, testing::DiffFiles(f.base, f.target.substr(0, 200000))); },
       E_DATA_ERROR, "does not match its key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base has 655460 bytes and the target 527288. The 64 KiB window therefore has to be
    // loaded several times, and a patch for 200000 bytes passes the upper limit in BsPatch and
    // fails at the final size check.
    Fixture f(5 * 128 * kKiB + 100, 4 * 128 * kKiB + 3000, "b:{100K*3=n,*=z}", 64 * kKiB);
    c.breakIt(f);
    test::LogCapture log;
    EXPECT_EQ(ApplyPatch(f.app), c.expected);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ApplyPatch", "patch application failed for target C-key"));
    EXPECT_FALSE(f.patches->Has(f.app.patchKey)) << "fetched again next time";
    // ApplyPatch sends the invalidation after its reads, so it is the last query the patch store
    // saw.
    const QueryParams drop = f.patches->Queries().back();
    EXPECT_EQ(drop.kind, QA_WRITE_DATA);
    // An exact comparison: the delete flag goes with the target's invalidation and must not appear
    // on the patch's.
    EXPECT_EQ(drop.flags, uint32_t{QF_NOT_RESIDENT});
    EXPECT_FALSE(f.store->Has(f.app.targetEKey)) << "no partial target is left under its key";
    EXPECT_TRUE(f.store->Has(f.app.baseEKey));
  }
}

TEST(ApplyPatchTest, MissingBaseOrPatchIsAnsweredBeforeAnyWork) {
  {
    // Both handlers are absent here, and the message names the storage handler because that one is
    // tested first.
    PatchApplication none;
    test::LogCapture log;
    EXPECT_EQ(ApplyPatch(none), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ApplyPatch", "patch application without a storage handler"));
  }
  {
    Fixture f(300 * kKiB, 300 * kKiB, "b:{100K*=z}");
    // No object is stored under this key. The store's own error must come back unchanged, and the
    // empty query list shows that the base is checked before the patch is touched.
    f.app.baseEKey = MakeKey(0xee);
    test::LogCapture log;
    EXPECT_EQ(ApplyPatch(f.app), E_NOT_FOUND);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ApplyPatch", "failed to ensure residency of base file ee"));
    EXPECT_TRUE(f.patches->Queries().empty());
  }
  {
    Fixture f(300 * kKiB, 300 * kKiB, "b:{100K*=z}");
    // The single query is the initial request; a second one would be the invalidation, which is
    // meant for patches that failed to apply.
    f.patches->FailKey(f.app.patchKey, E_NOT_AVAILABLE);
    EXPECT_EQ(ApplyPatch(f.app), E_NOT_AVAILABLE);
    EXPECT_FALSE(f.store->Has(f.app.targetEKey));
    EXPECT_EQ(f.patches->Queries().size(), 1u) << "an absent patch is not dropped";
  }
}

}  // namespace
}  // namespace kavo
