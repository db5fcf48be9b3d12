/*
 * Tests the patch handler over in-memory stores, mostly with synchronous queries on the calling
 * thread. A read first tries the layer below locally, then builds the target from a base and a
 * patch and stores it there, and falls back to fetching the target whole when that fails. Fixture
 * supplies the data and stores; Load or Create must run before Read, because the handler does not
 * exist until then. The tests judge the path taken by the recorder's events and by the queries
 * each store has logged, clearing both where only a later step counts.
 */
#include "kavo/patch/PatchHandler.h"

#include <gtest/gtest.h>

#include <vector>

#include "kavo/async/AsyncControl.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::Bytes;
using testing::MakeKey;
using testing::ManifestEntry;
using testing::ManifestLayout;
using testing::ManifestRecord;
using testing::MemoryHandler;

using testing::RandomBytes;

// Targets are named by the MD5 of their content, so a patch that yields other bytes can be told
// from the key alone.
Key ContentKey(const Bytes& data) { return Key(testing::Md5Bytes(data).data(), 16); }

// Needs no lock, since the patching in these tests happens inside the Query call. Keys are cut to
// their first two hex digits, so a patch with mark 0 reads "patching b0 c0 0".
struct Recorder : PatchListener {
  std::vector<std::string> events;
  void OnDirect(const Key& key) override { events.push_back("direct " + key.ToHexString().substr(0, 2)); }
  void OnAccessError(const Key&, const char* text) override { events.push_back(std::string("error ") + text); }
  void OnPatchFailed(const Key&, const char* text) override { events.push_back(std::string("failed ") + text); }
  void OnPatching(const Key&, const Key& base, const Key& patch, uint32_t mark) override {
    events.push_back("patching " + base.ToHexString().substr(0, 2) + " " + patch.ToHexString().substr(0, 2) + " " +
                     std::to_string(mark));
  }
};

// A base, a target made from it, and stores for the three handlers.
struct Fixture {
  Bytes base = RandomBytes(20000, 1);
  Bytes target;
  Key baseKey = MakeKey(0xb0);
  Key patchKey = MakeKey(0xc0);
  Key targetKey;
  Corvanta::Lock::RefPtr<MemoryHandler> inner = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> bases = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> patches = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> manifestStore = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<ClientPatchManifest> manifest;
  Recorder recorder;
  Corvanta::Lock::RefPtr<PatchHandler> handler;

  // The target keeps the base's 20000 bytes and differs in byte 10 and in 9000 to 9049. The base
  // goes into its own store but not into inner, so it counts as absent when bases are chosen; the
  // target is only remote in inner, ready for the fallback.
  Fixture() {
    target = base;
    target[10] ^= 0x55;
    target.replace(9000, 50, RandomBytes(50, 2));
    targetKey = ContentKey(target);
    bases->Put(baseKey, base);
    patches->Put(patchKey, testing::DiffFiles(base, target));
    inner->PutRemote(targetKey, target);
  }

  // Builds a manifest with a single record for the target and then creates the handler. An empty
  // entry list is allowed and gives a target without patches. The return type must stay void
  // because ASSERT_TRUE returns from the function.
  void Load(std::vector<ManifestEntry> entries, bool listener = true) {
    ManifestLayout layout;
    layout.blocks.resize(1);
    layout.blocks[0].records.push_back(ManifestRecord{targetKey, target.size(), std::move(entries)});
    testing::BuiltManifest built = testing::BuildManifest(layout);
    manifestStore->Put(built.key, built.file);
    manifest = Corvanta::Lock::RefPtr<ClientPatchManifest>(ClientPatchManifest::Load(manifestStore.Get(), built.key));
    ASSERT_TRUE(manifest);
    Create(listener);
  }
  // Must be set before Load or Create, which copies it into the parameters; null keeps the handler
  // synchronous.
  AsyncControl* async = nullptr;
  // Can be called without Load, in which case the manifest passed on is null. A null listener is
  // passed when the caller wants none.
  void Create(bool listener = true) {
    PatchHandlerParams p;
    p.asyncControl = async;
    p.innerHandler = inner.Get();
    p.baseHandler = bases.Get();
    p.patchHandler = patches.Get();
    p.manifest = manifest.Get();
    p.listener = listener ? &recorder : nullptr;
    handler = Corvanta::Lock::RefPtr<PatchHandler>::Adopt(CreatePatchHandler(p, nullptr));
  }
  // A baseSize of 0 stands for the real size of the base, so a test that needs an entry with size
  // 0 has to set the field afterwards.
  ManifestEntry Entry(uint64_t baseSize = 0, uint8_t mark = 0) const {
    return {baseKey, baseSize ? baseSize : base.size(), patchKey, 100, mark};
  }
  // The buffer always gets the full target size, filled with zeros. A partial read lands at its
  // start, not at the span's offset: {100, 50} fills bytes 0 to 49.
  QueryResult Read(Bytes& out, uint32_t kind = QA_READ_DATA | QA_READ_MAXSIZE, FileSpan span = kWholeKeySpan) {
    out.assign(target.size(), '\0');
    QueryParams q;
    q.kind = kind;
    q.key = targetKey;
    q.span = span;
    q.data = out.data();
    return handler->Query(q);
  }
};

// The first read patches and stores the result below; the second then finds it there and needs
// neither base nor patch.
TEST(PatchHandlerTest, MissingTargetIsBuiltFromALocalBase) {
  Fixture f;
  f.inner->Put(f.baseKey, f.base);
  f.Load({f.Entry()});
  Bytes out;
  QueryResult r = f.Read(out);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, f.target.size());
  EXPECT_EQ(r.size, f.target.size());
  EXPECT_EQ(out, f.target);
  EXPECT_EQ(f.inner->Get(f.targetKey), f.target);  // stored below for next time
  EXPECT_EQ(f.recorder.events, std::vector<std::string>{"patching b0 c0 0"});

  // Now present: one local-only query answers it.
  f.inner->ClearQueries();
  f.recorder.events.clear();
  Bytes part;
  r = f.Read(part, QA_READ_DATA, {100, 50});
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(part.substr(0, 50), f.target.substr(100, 50));
  ASSERT_EQ(f.inner->Queries().size(), 1u);
  EXPECT_EQ(f.inner->Queries()[0].flags, uint32_t{QF_LOCAL_ONLY});
  EXPECT_EQ(f.recorder.events[0].substr(0, 6), "direct");
}

// The span runs from 8990 to 9089 and so takes in 10 unchanged bytes, the 50 replaced ones and 40
// unchanged ones after them. A copy from the wrong offset, or from the base, would show.
TEST(PatchHandlerTest, PartOfAMissingTargetIsCopiedOut) {
  Fixture f;
  f.Load({f.Entry()});
  Bytes out;
  QueryResult r = f.Read(out, QA_READ_DATA, {8990, 100});
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 100u);
  EXPECT_EQ(out.substr(0, 100), f.target.substr(8990, 100));
}

// The write stores bytes that do not match the key's MD5, which shows that writes pass through
// without the check that patched results get.
TEST(PatchHandlerTest, WritesAndNoPatchQueriesGoStraightDown) {
  Fixture f;
  f.Load({f.Entry()});
  Bytes data = "xyz";
  QueryParams w;
  w.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  w.key = f.targetKey;
  w.maxSize = 3;
  w.span = {0, 3};
  w.data = data.data();
  EXPECT_EQ(f.handler->Query(w).error, E_SUCCESS);
  EXPECT_EQ(f.inner->Get(f.targetKey), "xyz");
  EXPECT_TRUE(f.bases->Queries().empty());

  // A fresh fixture is needed because the first one now holds the key locally, and a local copy
  // would answer without showing whether patching was skipped.
  Fixture g;
  g.Load({g.Entry()});
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = g.targetKey;
  q.span = kWholeKeySpan;
  q.flags = QF_NO_PATCH;
  EXPECT_EQ(g.handler->Query(q).error, E_SUCCESS);  // fetched whole from below
  EXPECT_TRUE(g.patches->Queries().empty());
}

// The manifest records the target size, so a query for the size alone is answered without reading
// a base or a patch.
TEST(PatchHandlerTest, SizeQueryAnswersFromTheManifestAlone) {
  Fixture f;
  f.Load({f.Entry()});
  QueryParams q;
  q.kind = QA_READ_MAXSIZE;
  q.key = f.targetKey;
  QueryResult r = f.handler->Query(q);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, f.target.size());
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(f.bases->Queries().empty());
  EXPECT_TRUE(f.patches->Queries().empty());
}

// Entry 0 uses baseKey and entry 1 uses the other key. A base held by inner, or one of size 0, is
// taken whatever its mark; among absent bases only unmarked entries qualify and the last one wins,
// so marks 1 1 find nothing.
TEST(PatchHandlerTest, ChoosesLocalBasesFirstThenTheLastUnmarkedEntry) {
  const Key other = MakeKey(0xb1);
  struct Case {
    const char* name;
    std::vector<uint8_t> marks;
    std::vector<uint64_t> baseSizes;  // 0: absent and fetchable; 1: local; 2: size 0
    bool found;
    Key base;
    uint32_t mark;
  } cases[] = {
      {"both absent, marks 0 0: the second", {0, 0}, {0, 0}, true, other, 0},
      {"both absent, marks 1 1: none", {1, 1}, {0, 0}, false, {}, 0},
      {"absent then local: the local one", {0, 1}, {0, 1}, true, other, 1},
      {"base of size 0 wins despite its mark", {0, 1}, {0, 2}, true, other, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<ManifestEntry> entries;
    for (size_t i = 0; i < c.marks.size(); ++i) {
      ManifestEntry e = f.Entry(0, c.marks[i]);
      e.base = i == 0 ? f.baseKey : other;
      if (c.baseSizes[i] == 1) f.inner->Put(e.base, f.base);
      // Set after Entry has run, because Entry would turn a size of 0 into the real base size.
      if (c.baseSizes[i] == 2) e.baseSize = 0;
      entries.push_back(e);
    }
    f.Load(entries);
    // Loading may have queried inner as well, so the log is cleared to leave just the queries made
    // by FindPatch.
    f.inner->ClearQueries();
    Key base;
    // No case uses mark 9, so a value left unwritten fails the comparison.
    uint32_t mark = 9;
    ASSERT_EQ(f.handler->FindPatch(f.targetKey, nullptr, &base, nullptr, nullptr, nullptr, &mark), c.found);
    if (!c.found) continue;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(mark, c.mark);
    if (c.baseSizes[1] == 2) {
      // Only the first entry needed a residency query.
      ASSERT_EQ(f.inner->Queries().size(), 1u);
      EXPECT_EQ(f.inner->Queries()[0].flags, uint32_t{QF_LOCAL_ONLY | QF_EKEY});
    }
  }
}

// The record has no entries, so nothing is found until the override is added. Its base is absent
// and its mark is 1, which would rule out a manifest entry, yet it is used. The second override
// for the same target is refused and the first stays, as the mark in the event shows.
TEST(PatchHandlerTest, OverrideComesFirstAndIsSetOnce) {
  Fixture f;
  f.Load({});
  EXPECT_FALSE(f.handler->FindPatch(f.targetKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(f.handler->AddPatchOverride(f.targetKey, f.target.size(), f.baseKey, f.base.size(), f.patchKey, 9, 1));
  EXPECT_FALSE(f.handler->AddPatchOverride(f.targetKey, 1, f.baseKey, 1, f.patchKey, 1, 0));
  Bytes out;
  ASSERT_EQ(f.Read(out).error, E_SUCCESS);
  EXPECT_EQ(out, f.target);
  EXPECT_EQ(f.recorder.events, std::vector<std::string>{"patching b0 c0 1"});
}

// The damaged patch replaces the good one under the same key. Without a listener the handler logs
// nothing on its channel, and the read still succeeds from the layer below.
TEST(PatchHandlerTest, FailedPatchWithoutListenerFallsBackQuietlyAndDropsThePatch) {
  Fixture f;
  f.patches->Put(f.patchKey, "ZBSDIFF0 not a patch at all, but long enough");
  f.Load({f.Entry()}, false);
  test::LogCapture log;
  Bytes out;
  QueryResult r = f.Read(out);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(out, f.target);  // from the layer below
  EXPECT_FALSE(f.patches->Has(f.patchKey));
  for (const auto& line : log.Lines()) EXPECT_NE(line.channel, "PatchHandler") << line.text;
  // The patch is dropped by a write without data that carries QF_NOT_RESIDENT and an empty span,
  // the form PatchStorageHandler takes as a request to drop an entry.
  const QueryParams last = f.patches->Queries().back();
  EXPECT_EQ(last.kind, QA_WRITE_DATA);
  EXPECT_EQ(last.flags, uint32_t{QF_NOT_RESIDENT});
  EXPECT_EQ(last.span, (FileSpan{0, 0}));
}

// Byte 5 lies outside the changed ranges and the length is unchanged, so the patch applies without
// error and only the MD5 shows that the result is not the target.
TEST(PatchHandlerTest, PatchThatBuildsOtherBytesIsNeverAnsweredAsTheKey) {
  Fixture f;
  Bytes wrong = f.target;
  wrong[5] ^= 1;
  f.patches->Put(f.patchKey, testing::DiffFiles(f.base, wrong));
  f.Load({f.Entry()});
  test::LogCapture log;
  Bytes out;
  QueryResult r = f.Read(out);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(out, f.target);
  EXPECT_EQ(f.inner->Get(f.targetKey), f.target);  // the patched bytes were dropped, then fetched
  EXPECT_FALSE(f.patches->Has(f.patchKey));
  // One event each for the attempt, the failure and the fallback.
  ASSERT_EQ(f.recorder.events.size(), 3u);
  EXPECT_EQ(f.recorder.events[1].substr(0, 45), "failed BsPatch failed with error 'E_DATA_ERRO");
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "PatchHandler", "does not match its key"));
}

// The first pass makes the base unavailable, the second the patch. Only the last event is
// compared, since the ones before it depend on how far the attempt got.
TEST(PatchHandlerTest, MissingBaseOrPatchFallsThrough) {
  for (int missing = 0; missing < 2; ++missing) {
    Fixture f;
    (missing == 0 ? f.bases : f.patches)->FailKey(missing == 0 ? f.baseKey : f.patchKey, E_NOT_AVAILABLE);
    f.Load({f.Entry()});
    Bytes out;
    ASSERT_EQ(f.Read(out).error, E_SUCCESS);
    EXPECT_EQ(out, f.target);
    EXPECT_EQ(f.recorder.events.back().substr(0, 6), "direct");
  }
}

// Only absence leads to patching. Any other error, here E_IO_ERROR, goes back to the caller before
// a base is read. The doubled word in the event is the recorder's prefix followed by the handler's
// own text.
TEST(PatchHandlerTest, InnerErrorsOtherThanAbsenceAreAnswered) {
  Fixture f;
  f.Load({f.Entry()});
  f.inner->FailKey(f.targetKey, E_IO_ERROR);
  Bytes out;
  EXPECT_EQ(f.Read(out).error, E_IO_ERROR);
  EXPECT_EQ(f.recorder.events, std::vector<std::string>{"error error accessing key"});
  EXPECT_TRUE(f.bases->Queries().empty());
}

// Visit returns false to end the enumeration. With stopAfter 1 the first call stores one key, 1 <
// 1 is false, and no second call should follow.
struct Collect : PatchFieldVisitor {
  std::vector<Key> patches;
  size_t stopAfter = 100;
  bool Visit(const Key&, uint64_t, const PatchRecord&, const Key& patchKey, uint64_t, uint32_t) override {
    patches.push_back(patchKey);
    return patches.size() < stopAfter;
  }
};

// The two entries share a base and differ only in the patch key, so both must be visited, in
// manifest order.
TEST(PatchHandlerTest, EnumerationVisitsEveryPatchEntryUntilTold) {
  Fixture f;
  ManifestEntry a = f.Entry(), b = f.Entry();
  b.patch = MakeKey(0xc1);
  f.Load({a, b});
  Collect all;
  f.handler->EnumeratePatches(all);
  EXPECT_EQ(all.patches, (std::vector<Key>{f.patchKey, MakeKey(0xc1)}));
  Collect one;
  one.stopAfter = 1;
  f.handler->EnumeratePatches(one);
  EXPECT_EQ(one.patches.size(), 1u);
}

// QF_MAKE_RESIDENT on a handler with an async control asks for deferred work, which needs a
// completion handler to bring the query back. With QF_NO_TOKEN_REGISTRATION added, as on a
// re-issued query, the work is done inside the call.
TEST(PatchHandlerTest, AsynchronousWorkNeedsTheCompletionMachinery) {
  // Declared before the fixture so that it outlives the handler, which is given only a raw pointer
  // to it.
  std::shared_ptr<AsyncControl> control = AsyncControl::Create();
  Fixture f;
  f.async = control.get();
  f.Load({f.Entry()});
  Bytes out(f.target.size(), '\0');
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = f.targetKey;
  q.span = kWholeKeySpan;
  q.data = out.data();
  q.flags = QF_MAKE_RESIDENT;
  // No completion handler to re-issue the query: refused, nothing written.
  EXPECT_EQ(f.handler->Query(q).error, E_CANCEL);
  EXPECT_FALSE(f.inner->Has(f.targetKey));
  // The re-issued query does the work where it arrives.
  q.flags |= QF_NO_TOKEN_REGISTRATION;
  ASSERT_EQ(f.handler->Query(q).error, E_SUCCESS);
  EXPECT_EQ(out, f.target);
  control->Shutdown(true);
}

// Empty parameters give null and E_INVALID_ARGUMENT, while a handler without a manifest can be
// created, as Create runs here without Load. Both setters return the previous value, so the first
// call on each shows the default.
TEST(PatchHandlerTest, CreationNeedsABaseHandler) {
  Error e = E_SUCCESS;
  EXPECT_EQ(CreatePatchHandler(PatchHandlerParams{}, &e), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
  Fixture f;
  f.Create();
  EXPECT_EQ(f.handler->SetBlockSize(4096), PatchHandler::kDefaultBlockSize);
  EXPECT_EQ(f.handler->SetBufferLimit(1), PatchHandler::kDefaultBufferLimit);
  // Takes a second reference and gives it back through the release function; the fixture's own
  // reference keeps the handler alive.
  IQueryHandler* slot = f.handler->AddRef();
  ReleaseQueryHandlerRef(&slot);
}

}  // namespace
}  // namespace kavo
