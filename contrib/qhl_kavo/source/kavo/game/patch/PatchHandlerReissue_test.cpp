// The patch handler under a real completion handler: an asynchronous read is
// answered E_ASYNC, finished on the dispatcher thread and re-issued until the
// caller's token completes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavo/async/AsyncAction.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/async/Dispatcher.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/patch/testsupport/MemoryHandler.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/patch/PatchHandler.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using testing::Bytes;
using testing::MakeKey;
using testing::MemoryHandler;

using testing::RandomBytes;

// A store that holds one object remotely: a read that accepts a later answer
// gets E_ASYNC, and the object turns resident on the dispatcher thread, which
// then reports the request complete to the completion handler.
class AsyncObjectStore : public IQueryHandler {
 public:
  // The control is kept as a raw pointer, so it must outlive the store and the fetches the store
  // posts.
  AsyncObjectStore(AsyncControl* control, const Key& key, Bytes data, bool resident)
      : control_(control), key_(key), data_(std::move(data)), resident_(resident) {}

  // The state of the object decides the answer. Another key gives E_NOT_FOUND, a non-resident
  // object gives E_NOT_AVAILABLE or E_ASYNC depending on the flags, and a resident one is copied
  // out at once.
  QueryResult Query(const QueryParams& q) override {
    QueryResult r;
    if (q.key != key_) {
      r.error = E_NOT_FOUND;
      return r;
    }
    if (!resident_.load()) {
      // Only a caller that asks for residency and does not limit itself to local data starts a
      // fetch.
      if (!(q.flags & QF_MAKE_RESIDENT) || (q.flags & QF_LOCAL_ONLY)) {
        r.error = E_NOT_AVAILABLE;
        return r;
      }
      ++fetches;
      r.error = E_ASYNC;
      r.requestId = NextAsyncRequestId();
      r.hasRequest = 1;
      // The request id goes into the Fetch before the action is posted, because the dispatcher
      // thread may run Fetched before this call returns.
      auto* fetch = new Fetch{this, control_->GetCompletionHandler(), r.requestId};
      AsyncAction action;
      MakeAsyncAction(action, 0, nullptr, fetch, &Fetched);
      control_->GetDispatcher()->Post(action, 0);
      return r;
    }
    // The whole-key span is cut to the real length here, so the copy stays within data_.
    FileSpan s = q.span.Clip(data_.size());
    if ((q.kind & QA_READ_DATA) && q.data) std::memcpy(q.data, data_.data() + s.offset, s.size);
    r.bytes = (q.kind & QA_READ_DATA) ? s.size : 0;
    r.size = data_.size();
    return r;
  }

  // Counts fetches started, not queries. It is atomic because a re-issued query runs on the
  // dispatcher thread while the test reads the count on its own.
  std::atomic<int> fetches{0};

 private:
  // Carries one request from Query to Fetched and holds a counted reference to the completion
  // handler until the request has been reported.
  struct Fetch {
    AsyncObjectStore* store;
    Corvanta::Lock::RefPtr<CompletionHandler> completion;
    uint32_t requestId;
  };
  // Takes ownership of the Fetch, which is freed on return whatever the result. A non-zero result
  // leaves the object non-resident but is still reported.
  static void Fetched(void* userData, int32_t result) {
    std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(userData));
    // Residency must be set before the completion is reported: the report re-issues the query,
    // which would otherwise find the object absent and start a second fetch.
    if (result == 0) fetch->store->resident_.store(true);
    fetch->completion->OnActionComplete(fetch->requestId, result);
  }

  AsyncControl* control_;
  Key key_;
  Bytes data_;
  std::atomic<bool> resident_;
};

// Callbacks can arrive on the dispatcher thread while the test thread reads, so the event list is
// guarded by the mutex.
struct Recorder : PatchListener {
  std::mutex mutex;
  std::vector<std::string> events;
  std::thread::id patchingThread;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  void OnDirect(const Key&) override { Add("direct"); }
  void OnAccessError(const Key&, const char* text) override { Add(std::string("error ") + text); }
  void OnPatchFailed(const Key&, const char*) override { Add("failed"); }
  void OnPatching(const Key&, const Key&, const Key&, uint32_t) override {
    // Locks here instead of calling Add, so that the thread id and the event are recorded
    // together; calling Add under this lock would take a non-recursive mutex twice.
    std::lock_guard<std::mutex> lock(mutex);
    patchingThread = std::this_thread::get_id();
    events.push_back("patching");
  }
  // Returns a copy, so the comparison in a test needs no lock.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// Completion handler over patch handler over in-memory stores; the target is
// also held remotely by the layer below, for the fallback.
struct Stack {
  // Declared first and so destroyed last, after the handlers and the store that hold raw pointers
  // to it.
  std::shared_ptr<AsyncControl> control = AsyncControl::Create();
  Bytes base = RandomBytes(200000, 1);
  Bytes target;
  Key baseKey = MakeKey(0xb0);
  Key patchKey = MakeKey(0xc0);
  Key targetKey;
  Corvanta::Lock::RefPtr<MemoryHandler> inner = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> patches = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<MemoryHandler> manifestStore = Corvanta::Lock::MakeRef<MemoryHandler>();
  Corvanta::Lock::RefPtr<AsyncObjectStore> bases;
  Corvanta::Lock::RefPtr<ClientPatchManifest> manifest;
  Recorder recorder;
  Corvanta::Lock::RefPtr<PatchHandler> patchHandler;
  Corvanta::Lock::RefPtr<CompletionHandler> completion;

  // wrongPatch: the patch builds the target with one byte changed.
  Stack(bool baseResident, bool wrongPatch) {
    // The target differs from the 200000-byte base in byte 10 and in 90000 to 90699, and has 3000
    // bytes appended, which makes 203000 in all.
    target = base;
    target[10] ^= 0x55;
    target.replace(90000, 700, RandomBytes(700, 2));
    target += RandomBytes(3000, 3);
    // The key is the MD5 of the content, which is what lets a wrongly patched result be
    // recognised.
    targetKey = Key(testing::Md5Bytes(target).data(), 16);
    inner->PutRemote(targetKey, target);
    bases = Corvanta::Lock::MakeRef<AsyncObjectStore>(control.get(), baseKey, base, baseResident);
    Bytes patched = target;
    // Byte 150000 is the same in base and target, and the length stays 203000, so neither a size
    // check nor a failing patch would reveal the change; only the MD5 does.
    if (wrongPatch) patched[150000] ^= 1;
    patches->Put(patchKey, testing::DiffFiles(base, patched));

    testing::ManifestLayout layout;
    layout.blocks.resize(1);
    layout.blocks[0].records.push_back({targetKey, target.size(), {{baseKey, base.size(), patchKey, 100, 0}}});
    testing::BuiltManifest built = testing::BuildManifest(layout);
    manifestStore->Put(built.key, built.file);
    manifest = Corvanta::Lock::RefPtr<ClientPatchManifest>(ClientPatchManifest::Load(manifestStore.Get(), built.key));

    PatchHandlerParams p;
    p.innerHandler = inner.Get();
    p.baseHandler = bases.Get();
    p.patchHandler = patches.Get();
    p.manifest = manifest.Get();
    p.asyncControl = control.get();
    p.listener = &recorder;
    patchHandler = Corvanta::Lock::RefPtr<PatchHandler>::Adopt(CreatePatchHandler(p, nullptr));
    // Built last, over the finished patch handler and on the same control, since AsyncObjectStore
    // asks that control for the completion handler.
    CompletionHandler::Parameters c;
    c.inner = patchHandler.Get();
    c.asyncControl = control.get();
    completion = Corvanta::Lock::RefPtr<CompletionHandler>::Adopt(CreateCompletionHandler(c, nullptr));
  }
  // The destructor body runs before any member is destroyed, so the control shuts down while the
  // stores, handlers and recorder used by posted work still exist.
  ~Stack() { control->Shutdown(true); }

  // Bounded: a lost completion fails the test instead of hanging it.
  bool WaitForToken(AsyncToken& token, int32_t* result) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (control->TryGetResult(token, result)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

// The parameters point at the caller's buffer and token, so both must stay alive until the token
// completes. The buffer must already have the full target size, because the span covers the whole
// key.
QueryParams AsyncRead(const Key& key, Bytes& out, AsyncToken& token) {
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = key;
  q.span = kWholeKeySpan;
  q.data = out.data();
  q.token = &token;
  q.flags = QF_MAKE_RESIDENT;
  return q;
}

// Both cases answer E_ASYNC at first and differ in what the dispatcher runs: with a resident base
// just the patching, otherwise the fetch first, whose completion brings the query back.
TEST(PatchHandlerReissueTest, AsynchronousReadIsPatchedOnTheDispatcherAndCompletesTheToken) {
  struct Case {
    const char* name;
    bool baseResident;
    int fetches;
  } cases[] = {
      {"base resident: the patch handler hands the work to the dispatcher", true, 0},
      {"base fetched first: its completion re-issues the query, which patches", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s(c.baseResident, false);
    Bytes out(s.target.size(), '\0');
    AsyncToken token;
    QueryResult first = s.completion->Query(AsyncRead(s.targetKey, out, token));
    ASSERT_EQ(first.error, E_ASYNC);
    EXPECT_NE(first.requestId, 0u);
    EXPECT_EQ(first.hasRequest, 1u);

    // Starts at -1 so that the expected 0 can only come from the completion.
    int32_t result = -1;
    ASSERT_TRUE(s.WaitForToken(token, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(out == s.target) << "the re-issued query filled the caller's buffer";
    EXPECT_TRUE(s.inner->Get(s.targetKey) == s.target) << "and stored the target below";
    EXPECT_EQ(s.bases->fetches.load(), c.fetches);
    EXPECT_EQ(s.recorder.Events(), std::vector<std::string>{"patching"}) << "never fetched whole";
    EXPECT_NE(s.recorder.patchingThread, std::this_thread::get_id());
    // Data reads of the target in the layer below must all be local-only; one without that flag
    // could have been served from the remote copy and hidden a patch that was not used.
    for (const QueryParams& q : s.inner->QueriesFor(s.targetKey)) {
      if (q.kind & QA_READ_DATA) {
        EXPECT_TRUE(q.flags & QF_LOCAL_ONLY);
      }
    }
    // Nothing may stay registered once the token has completed, neither in the completion handler
    // nor in the token table.
    EXPECT_EQ(s.completion->PendingCount(), 0u);
    EXPECT_EQ(AsyncTokenTable::Instance()->PendingCount(token.GetId(false)), 0u);
  }
}

// With no dispatcher to hand the work to, the same read is patched on the calling thread and
// answers E_SUCCESS directly, leaving nothing pending on the token.
TEST(PatchHandlerReissueTest, StoppedDispatcherGetsTheQueryAnsweredInline) {
  Stack s(true, false);
  s.control->GetDispatcher()->Stop();
  Bytes out(s.target.size(), '\0');
  AsyncToken token;
  QueryResult r = s.completion->Query(AsyncRead(s.targetKey, out, token));
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, s.target.size());
  EXPECT_TRUE(out == s.target);
  EXPECT_EQ(s.recorder.patchingThread, std::this_thread::get_id());
  EXPECT_EQ(s.completion->PendingCount(), 0u);
  EXPECT_EQ(AsyncTokenTable::Instance()->PendingCount(token.GetId(false)), 0u);
}

// The token still completes with 0 although the patch is wrong: the mismatch drops the patched
// bytes and the patch, and the re-issued query then reads the target from the layer below.
TEST(PatchHandlerReissueTest, ReissuedPatchWithAnotherTargetMd5FallsBackToTheLayerBelow) {
  Stack s(true, true);
  Bytes out(s.target.size(), '\0');
  AsyncToken token;
  test::LogCapture log;
  ASSERT_EQ(s.completion->Query(AsyncRead(s.targetKey, out, token)).error, E_ASYNC);
  int32_t result = -1;
  ASSERT_TRUE(s.WaitForToken(token, &result));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(out == s.target) << "the buffer holds the target from below, not the patched bytes";
  EXPECT_TRUE(s.inner->Get(s.targetKey) == s.target);
  EXPECT_FALSE(s.patches->Has(s.patchKey)) << "the bad patch is fetched again next time";
  EXPECT_EQ(s.recorder.Events(), (std::vector<std::string>{"patching", "failed", "direct"}));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "PatchHandler", "does not match its key"));
}

}  // namespace
}  // namespace kavo
