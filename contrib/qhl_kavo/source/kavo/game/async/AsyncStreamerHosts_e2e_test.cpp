// The async streamer against a scripted host that cuts bodies or stalls, and
// nginx serving corrupt bytes: what reaches local storage is only what the
// host really sent, at its own place, and a later good fetch completes it.

#include "kavo/async/AsyncStreamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/testsupport/PatternFile.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;
using qhl::testing::PatternBytes;

// Used both as the size of the key and as the length in the scripted host's paths, so the pattern
// built here and the body asked for there have to agree.
constexpr uint64_t kSize = 400000;
const Key kKey("\x41\x42\x43\x44\x45\x46\x47\x48\x49\x4a\x4b\x4c\x4d\x4e\x4f\x50", 16);

// Control, scripted host and store are shared by a whole test, while ReadThrough builds a new
// streamer for each call. What one read leaves behind for the next therefore lives in store_.
class AsyncStreamerHosts : public testing::Test {
 protected:
  void SetUp() override {
    store_ = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
    ASSERT_NE(scripted_.Port(), 0u);
  }
  // Runs before the members are destroyed, so the control shuts down while the downloaders in
  // lents_ and the store still exist.
  void TearDown() override { control_->Shutdown(true); }

  // A streamer whose CDN path chooses the host's behaviour; the key is its
  // own CDN file ("other" has no index).
  QueryResult ReadThrough(const std::string& base, const std::string& cdnPath, uint32_t flags, std::string* out) {
    // The fixture keeps the downloader until the test ends, longer than the streamer that is
    // dropped on return. Holding it by unique_ptr keeps `lent` valid when the vector grows.
    test::LentDownloader* lent = lents_.emplace_back(std::make_unique<test::LentDownloader>()).get();
    lent->Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo(base.c_str()));
    AsyncStreamer::Parameters p;
    p.asyncControl = control_.get();
    p.downloader = lent->Get();
    p.cdnPath = cdnPath;
    RefPtr<AsyncStreamer> streamer;
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and cannot
    // stand in a function that returns a QueryResult.
    EXPECT_EQ(AsyncStreamer::Create(streamer, p), E_SUCCESS);
    RefPtr<IResidentHandler> handler;
    EXPECT_EQ(streamer->CreateStreamingHandler(handler, "other", store_.Get()), E_SUCCESS);
    // Sized before its data pointer is taken, and zeroed so that bytes of an earlier read into the
    // same string cannot pass a later comparison.
    out->assign(kSize, '\0');
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = kKey;
    q.span = {0, kSize};
    q.data = out->data();
    q.flags = flags;
    return handler->Query(q);
  }
  // The key's object where a CDN under `prefix` of the folder has it.
  static void PutObject(const test::TempDir& root, const std::string& prefix, const std::string& bytes) {
    // The prefix has to match the streamer's cdnPath: "bad/" goes with cdnPath "bad", and an empty
    // prefix with a cdnPath left unset.
    char cdn[64];
    kKey.ToCdnPath(cdn, sizeof cdn);
    test::WriteFile(root / (prefix + "other/" + cdn), bytes);
  }
  std::string ScriptedBase() const { return "http://127.0.0.1:" + std::to_string(scripted_.Port()) + "/"; }
  // Every byte the store calls resident is the host's byte at that place.
  void ExpectResidentBytesAre(const std::string& bytes) {
    FileSpan runs[64];
    uint32_t count = 0;
    // An error here means the store has nothing to show for the key, which is a valid outcome of a
    // failed fetch, so the check ends without a failure.
    if (store_->GetResidentSpans(kKey, {0, kSize}, true, runs, 64, &count) != E_SUCCESS) return;
    const uint8_t* data = store_->GetData(kKey);
    ASSERT_TRUE(data);
    // The store may count more runs than the array holds; the limit keeps the loop inside
    // runs[64].
    for (uint32_t i = 0; i < std::min(count, 64u); ++i) {
      // GetData points at the start of the key, not of the run, so one offset serves both sides: a
      // run {8192, 4096} compares bytes 8192 to 12287 of each.
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data) + runs[i].offset, runs[i].size) ==
                  bytes.substr(runs[i].offset, runs[i].size))
          << "resident run " << i << " at " << runs[i].offset;
    }
  }

  std::shared_ptr<AsyncControl> control_ = AsyncControl::Create();
  qhl::testing::ScriptedServer scripted_{120};
  std::vector<std::unique_ptr<test::LentDownloader>> lents_;
  RefPtr<MemoryHandler> store_;
};

TEST_F(AsyncStreamerHosts, ACutOrStalledBodyFailsTheReadAndAGoodHostCompletesIt) {
  const std::string expected = PatternBytes(kSize);
  for (const char* mode : {"cut", "stall-body"}) {
    SCOPED_TRACE(mode);
    // Without this the second mode would find the bytes of the first mode's good fetch in storage
    // and succeed without asking the stalling host.
    store_->Clear();
    std::string got;
    // The path becomes "m/cut/400000" or "m/stall-body/400000": the middle part picks the
    // behaviour, the last the body length.
    const QueryResult bad =
        ReadThrough(ScriptedBase(), std::string("m/") + mode + "/" + std::to_string(kSize), 0, &got);
    EXPECT_NE(bad.error, E_SUCCESS) << "a body that never completed is not a success";
    ExpectResidentBytesAre(expected);
    // Same key and same store, without a refetch flag, so this read builds on whatever part the
    // failed one left behind.
    const QueryResult good = ReadThrough(ScriptedBase(), "m/ok/" + std::to_string(kSize), 0, &got);
    ASSERT_EQ(good.error, E_SUCCESS) << GetErrorName(good.error);
    EXPECT_TRUE(got == expected);
    ExpectResidentBytesAre(expected);
  }
}

// The host behaves well in every row; only the store's injected error differs, so the read's
// result has to come from storage.
TEST_F(AsyncStreamerHosts, AReadGetsTheBytesAsStoredAndItsAnswerFromStorage) {
  struct Case {
    const char* name;
    uint32_t failingKinds;  // of the store's queries after the first
    Error expected;
  };
  const Case cases[] = {
      {"stored and read", 0, E_SUCCESS},
      {"storage refuses the read", QA_READ_DATA, E_FAILURE},
      {"storage refuses the writes", QA_WRITE_DATA, E_DISK_FULL},
  };
  const std::string bytes = PatternBytes(kSize);
  // Covers bytes 1000 to 300999 of 400000 and touches neither end, so a write at the wrong offset
  // or a fetch of the whole key would show.
  const FileSpan span = {1000, 300000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->Clear();
    // The read's first look into storage finds nothing; what follows fails.
    if (c.failingKinds) store_->SetInjectedError(c.failingKinds, c.expected, true, c.failingKinds == QA_READ_DATA);
    test::LentDownloader lent;
    lent.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo(ScriptedBase().c_str()));
    AsyncStreamer::Parameters p;
    p.asyncControl = control_.get();
    p.downloader = lent.Get();
    p.cdnPath = "m/ok/" + std::to_string(kSize);
    RefPtr<AsyncStreamer> streamer;
    ASSERT_EQ(AsyncStreamer::Create(streamer, p), E_SUCCESS);
    RefPtr<IResidentHandler> handler;
    ASSERT_EQ(streamer->CreateStreamingHandler(handler, "other", store_.Get()), E_SUCCESS);
    std::string got(span.size, '\0');
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = kKey;
    q.span = span;
    q.data = got.data();
    const QueryResult r = handler->Query(q);
    // Taken off before any check, so that the residency queries below and the next row meet a
    // store that works again.
    store_->SetInjectedError(0, E_SUCCESS, false, 0);
    // The store's own error has to reach the caller unchanged: E_DISK_FULL for refused writes, not
    // a general download failure.
    EXPECT_EQ(r.error, c.expected) << GetErrorName(r.error);
    if (c.expected != E_SUCCESS) continue;
    EXPECT_EQ(r.bytes, span.size);
    EXPECT_TRUE(got == bytes.substr(span.offset, span.size));
    ExpectResidentBytesAre(bytes);
    ResidencyInfo info;
    ASSERT_EQ(store_->GetResidency(kKey, &info), E_SUCCESS);
    EXPECT_EQ(info.residentBytes, span.size) << "every byte of the span is stored, and only those";
  }
}

TEST_F(AsyncStreamerHosts, CancellingTheTokenStopsItsDownloadsAndEndsItCancelled) {
  const std::string expected = PatternBytes(kSize);
  test::LentDownloader lent;
  lent.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo(ScriptedBase().c_str()));
  AsyncStreamer::Parameters p;
  p.asyncControl = control_.get();
  p.downloader = lent.Get();
  // 400000 bytes make 49 pieces of 8 KiB, about 2.4 seconds, which leaves time for the cancel to
  // arrive while the body is still coming.
  p.cdnPath = "m/slow/" + std::to_string(kSize);  // 8 KiB every 50 ms: seconds for the whole key
  RefPtr<AsyncStreamer> streamer;
  ASSERT_EQ(AsyncStreamer::Create(streamer, p), E_SUCCESS);
  RefPtr<IResidentHandler> handler;
  ASSERT_EQ(streamer->CreateStreamingHandler(handler, "other", store_.Get()), E_SUCCESS);
  AsyncToken token;
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = kKey;
  q.span = {0, kSize};
  q.flags = QF_MAKE_RESIDENT;
  q.token = &token;
  const QueryResult r = handler->Query(q);
  ASSERT_EQ(r.error, E_ASYNC);
  // The store is empty, so the whole key is a single hole and a single download.
  EXPECT_EQ(r.hasRequest, 1);
  control_->Cancel(token);
  EXPECT_EQ(control_->Wait(token), E_CANCEL);
  ExpectResidentBytesAre(expected);
  ResidencyInfo info;
  // The key may be unknown to the store if the cancel came before the first write, so its state is
  // checked only when there is one.
  if (store_->GetResidency(kKey, &info) == E_SUCCESS) {
    EXPECT_NE(info.state, KEY_STATE_FULLY_RESIDENT);
  }
  std::string head(20000, '\0');
  q.span = {0, head.size()};
  q.data = head.data();
  q.flags = 0;
  // The follow-up must not carry the cancelled token. With no token and no flags it is a plain
  // read that answers directly, after about three pieces of the slow body.
  q.token = nullptr;
  ASSERT_EQ(handler->Query(q).error, E_SUCCESS) << "the streamer goes on serving other queries";
  EXPECT_TRUE(head == expected.substr(0, head.size()));
}

TEST_F(AsyncStreamerHosts, CorruptBytesAreReplacedByASourceFirstRefetchFromAGoodHost) {
  const std::string good = PatternBytes(kSize);
  std::string bad = good;
  // Flips bits in six bytes, at 1000, 71001, 141002, 211003, 281004 and 351005; the next step,
  // 421006, is past the end. The length stays the same, so only the content tells the objects
  // apart.
  for (size_t i = 1000; i < bad.size(); i += 70001) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
  test::TempDir root;
  PutObject(root, "bad/", bad);
  PutObject(root, "good/", good);
  std::unique_ptr<peers::NginxServer> server = test::Serve(root.path());
  ASSERT_TRUE(server);
  std::string got;
  ASSERT_EQ(ReadThrough(server->BaseUrl() + "/", "bad", 0, &got).error, E_SUCCESS);
  EXPECT_TRUE(got == bad) << "the streamer stores what the host sent; checking it is the decoder's work";
  // Resident now, so a plain read would not fetch again; the refetch asks the
  // source first and rewrites every byte.
  ASSERT_EQ(ReadThrough(server->BaseUrl() + "/", "good", QF_SOURCE_FIRST | QF_REFETCH, &got).error, E_SUCCESS);
  EXPECT_TRUE(got == good);
  ExpectResidentBytesAre(good);
}

TEST_F(AsyncStreamerHosts, HolesAreFetchedSixteenAPassAndNothingHeldIsAskedFor) {
  const std::string bytes = PatternBytes(kSize);
  test::TempDir root;
  PutObject(root, "", bytes);
  std::unique_ptr<peers::NginxServer> server = test::Serve(root.path());
  ASSERT_TRUE(server);
  test::LentDownloader lent;
  lent.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo((server->BaseUrl() + "/").c_str()));
  AsyncStreamer::Parameters p;
  p.asyncControl = control_.get();
  p.downloader = lent.Get();
  RefPtr<AsyncStreamer> streamer;
  ASSERT_EQ(AsyncStreamer::Create(streamer, p), E_SUCCESS);
  RefPtr<IResidentHandler> handler;
  ASSERT_EQ(streamer->CreateStreamingHandler(handler, "other", store_.Get()), E_SUCCESS);
  CompletionHandler::Parameters cp;
  cp.inner = handler.Get();
  cp.asyncControl = control_.get();
  // Wraps the streaming handler so that a query is issued again once its downloads complete. It is
  // declared after `handler`, which it points to, and so goes first.
  auto top = RefPtr<CompletionHandler>::Adopt(CreateCompletionHandler(cp, nullptr));
  ASSERT_TRUE(top);

  // Twenty held islands leave 21 holes: more than one pass can ask for.
  auto seed = [&] {
    store_->Clear();
    // Islands start at 5000, 25000 and so on to 385000, each 1000 long. The holes are {0,5000},
    // nineteen of 19000 bytes such as {6000,19000}, and {386000,14000}.
    for (uint64_t i = 0; i < 20; ++i) {
      QueryParams w;
      // The first write also allocates the key with its full size; the others write into that
      // allocation.
      w.kind = i == 0 ? (QA_ALLOC_KEY | QA_WRITE_DATA) : uint32_t{QA_WRITE_DATA};
      w.key = kKey;
      w.span = {i * 20000 + 5000, 1000};
      w.maxSize = kSize;
      w.data = const_cast<char*>(bytes.data() + w.span.offset);
      ASSERT_EQ(store_->Query(w).error, E_SUCCESS);
    }
  };
  // Counts every line of the log, not just those waited for, so a request too many fails the test
  // as well. The log is never reset, so counts add up across both halves.
  auto lines = [&](size_t atLeast) {
    const std::string log = server->WaitForAccessLog(atLeast);
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = kKey;
  q.span = {0, kSize};

  seed();
  std::string got(kSize, '\0');
  q.data = got.data();
  // Without a token the call itself runs both passes before it returns.
  ASSERT_EQ(handler->Query(q).error, E_SUCCESS);
  EXPECT_TRUE(got == bytes);
  EXPECT_EQ(lines(21), 21u) << "16 holes, then the 5 left; none of the islands";

  // A residency request promises the completions of its first pass; the
  // re-issue after them asks for the rest.
  seed();
  AsyncToken token;
  q.data = nullptr;
  q.flags = QF_MAKE_RESIDENT;
  q.token = &token;
  const QueryResult r = top->Query(q);
  ASSERT_EQ(r.error, E_ASYNC);
  EXPECT_EQ(r.hasRequest, 16);
  // Returns only after the re-issued query has fetched the remaining 5 holes, not after the 16
  // promised at first.
  EXPECT_EQ(control_->Wait(token), E_SUCCESS);
  // 21 from the plain read and 21 from this request; seed() cleared the store, so nothing fetched
  // earlier was reused.
  EXPECT_EQ(lines(42), 42u);
  ResidencyInfo info;
  ASSERT_EQ(store_->GetResidency(kKey, &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT);
  ExpectResidentBytesAre(bytes);
}

}  // namespace
}  // namespace kavo
