// The client handler in asynchronous mode over a generated product served by
// nginx: residency requests by key and by name answer E_ASYNC and end through
// the completion handler on the dispatcher thread; what they fetched is
// local afterwards; a token can be cancelled; a handler released with work
// outstanding ends every token; a blocking read on the dispatcher thread
// does not wait for itself.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavo/async/AsyncAction.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/Dispatcher.h"
#include "kavo/client_handler/ClientHandler.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/manifest/InstallManifest.h"
#include "kavo/testsupport/HandlerRef.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/SeededBytes.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// What a completion action saw: the thread it ran on and its result.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int32_t result = 1;
  std::thread::id thread;
  std::function<void()> then;  // runs inside the action, before it reports

  static void Run(void* self, int32_t result) {
    auto* c = static_cast<Completion*>(self);
    if (c->then) c->then();
    std::lock_guard<std::mutex> lock(c->mutex);
    c->done = true;
    c->result = result;
    c->thread = std::this_thread::get_id();
    c->cv.notify_all();
  }
  bool WaitFor(seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
};

// Polls the table, so a lost completion fails the test instead of hanging it.
bool TokenEnds(uint64_t id, int32_t* result, seconds limit = seconds(30)) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (AsyncTokenTable::Instance()->Poll(id, result)) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Binds the completion's action to the token from the dispatcher thread: a
// token whose work has already ended runs it at once where it is bound, so
// only there does the thread it runs on tell where the work ended.
void BindOnDispatcher(AsyncControl* control, AsyncToken& token, Completion& completion) {
  struct Binding {
    AsyncControl* control;
    AsyncToken* token;
    Completion* completion;
    Completion bound;
  } binding{control, &token, &completion, {}};
  AsyncAction bind;
  MakeAsyncAction(bind, 0, nullptr, &binding, [](void* self, int32_t) {
    auto* b = static_cast<Binding*>(self);
    AsyncAction action;
    MakeAsyncAction(action, 0, nullptr, b->completion, &Completion::Run);
    b->control->SetCompletion(*b->token, action);
    Completion::Run(&b->bound, 0);
  });
  control->GetDispatcher()->Post(bind, 0);
  bind.Reset();
  ASSERT_TRUE(binding.bound.WaitFor(seconds(60)));
}

std::thread::id DispatcherThread(AsyncControl* control) {
  Completion probe;
  AsyncAction action;
  MakeAsyncAction(action, 0, nullptr, &probe, &Completion::Run);
  control->GetDispatcher()->Post(action, 0);
  action.Reset();
  EXPECT_TRUE(probe.WaitFor(seconds(10)));
  return probe.thread;
}

class ClientHandlerAsyncE2E : public testing::Test {
 protected:
  void SetUp() override {
    peers::cdn::ProductOptions o;
    o.patches = false;
    o.loosePaths = {"loose.bin", "slow.bin"};
    gen_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), o);
    files_ = {{"bin/app", test::SeededBytes(300000, 1), {"Linux"}},
              {"docs/readme.txt", "read me first\n", {"Linux"}},
              {"loose.bin", test::SeededBytes(150000, 2), {"Linux"}},
              {"slow.bin", test::SeededBytes(3 << 20, 3), {"Linux"}}};
    built_ = gen_->Build(files_);
    ASSERT_FALSE(built_.files.at("bin/app").loose);
    ASSERT_TRUE(built_.files.at("slow.bin").loose);
    // One object is served slowly enough that its download is still running
    // when the test cancels it or lets the handler go.
    nginx_ = test::Serve(root_.path(), "    location = " + UrlOf("slow.bin") + " { limit_rate 32k; }\n");
    ASSERT_TRUE(nginx_);

    info_ = MakeInstallationInfo(built_.buildKey, built_.cdnKey, "tpr/product", {nginx_->BaseUrl() + "/"}, "1.0",
                                 "Linux", "", Key(), "");
    Initialize(local_.path(), nullptr);
  }

  // With a downloader of the handler's own unless one is lent; a lent one
  // outlives the handler, and so may the downloads it was running.
  void Initialize(const std::string& basePath, const std::shared_ptr<qhl::Downloader>& lent) {
    client_.Reset();
    manifest_ = InstallManifest();
    ClientHandlerParams p;
    p.installationInfo = &info_;
    p.basePath = basePath;
    p.useAsync = true;
    p.noPatching = true;
    p.downloader = lent;
    Error e = E_FAILURE;
    test::LogCapture log;
    client_.h = ClientHandler::Initialize(p, &e, nullptr);
    ASSERT_EQ(e, E_SUCCESS) << log.All();
    ASSERT_TRUE(client_.h);
    control_ = client_.h->GetAsyncControl();
    ASSERT_TRUE(control_);
  }

  // The CDN object that holds a file, as nginx logs its requests.
  std::string UrlOf(const std::string& name) const {
    const peers::cdn::BuiltFile& f = built_.files.at(name);
    return gen_->ObjectPath("data", f.loose ? f.eKey : f.archive).substr(root_.path().size());
  }
  size_t Requests(const std::string& name) const { return test::CountOf(nginx_->ReadAccessLog(), UrlOf(name)); }

  QueryResult Ask(const Key& cKey, uint64_t size, uint32_t flags, void* data, AsyncToken* token) {
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = cKey;
    q.span = {0, size};
    q.flags = flags;
    q.data = data;
    q.token = token;
    return client_.h->Query(q);
  }
  QueryResult MakeResident(const Key& cKey, uint64_t size, AsyncToken* token) {
    return Ask(cKey, size, QF_MAKE_RESIDENT, nullptr, token);
  }
  std::string Read(const Key& cKey, uint64_t size, uint32_t flags = 0) {
    std::string out(size, '\0');
    const QueryResult r = Ask(cKey, size, flags, out.data(), nullptr);
    if (r.error != E_SUCCESS) return "error " + std::string(GetErrorName(r.error));
    out.resize(r.bytes);
    return out;
  }
  // The install manifest's entry for a path: files named, not keyed.
  const InstallEntry* ByName(const std::string& path) {
    if (manifest_.Entries().empty()) {
      const std::string bytes = Read(built_.installCKey, 1 << 20);
      EXPECT_GT(manifest_.ParseBinary(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0u);
    }
    for (const InstallEntry& e : manifest_.Entries()) {
      if (e.installPath == path) return &e;
    }
    ADD_FAILURE() << "no install entry for " << path;
    return nullptr;
  }
  const std::string& Bytes(const std::string& name) const {
    for (const peers::cdn::ProductFile& f : files_) {
      if (f.path == name) return f.data;
    }
    static const std::string none;
    return none;
  }

  test::TempDir root_, local_;
  std::unique_ptr<peers::cdn::ProductGenerator> gen_;
  std::vector<peers::cdn::ProductFile> files_;
  peers::cdn::BuiltProduct built_;
  std::unique_ptr<peers::NginxServer> nginx_;
  InstallationInfo info_;
  InstallManifest manifest_;
  test::HandlerRef client_;
  AsyncControl* control_ = nullptr;
};

TEST_F(ClientHandlerAsyncE2E, ResidencyByKeyAndByNameEndsOnTheDispatcherAndIsFetchedOnce) {
  const std::thread::id dispatcher = DispatcherThread(control_);
  ASSERT_NE(dispatcher, std::this_thread::get_id());
  const peers::cdn::BuiltFile& app = built_.files.at("bin/app");
  const InstallEntry* loose = ByName("loose.bin");
  ASSERT_TRUE(loose);
  struct Case {
    const char* name;
    Key cKey;
    uint64_t size;
  } cases[] = {{"bin/app", app.cKey, app.cSize}, {"loose.bin", loose->contentKey, loose->contentSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines = test::CountOf(nginx_->ReadAccessLog(), "\n");
    const size_t before = Requests(c.name);
    AsyncToken token;
    const QueryResult r = MakeResident(c.cKey, c.size, &token);
    ASSERT_EQ(r.error, E_ASYNC) << GetErrorName(r.error);
    EXPECT_NE(r.requestId, 0u);
    EXPECT_GE(r.hasRequest, 1);
    Completion done;
    BindOnDispatcher(control_, token, done);
    ASSERT_TRUE(done.WaitFor(seconds(30)));
    EXPECT_EQ(done.result, E_SUCCESS);
    EXPECT_EQ(done.thread, dispatcher) << "the token ends where the completion handler re-issued the query";
    // Local now: the bytes read without the CDN, and a second residency
    // request is answered at once.
    EXPECT_TRUE(Read(c.cKey, c.size, QF_LOCAL_ONLY) == Bytes(c.name));
    AsyncToken again;
    EXPECT_EQ(MakeResident(c.cKey, c.size, &again).error, E_SUCCESS);
    EXPECT_TRUE(Read(c.cKey, c.size) == Bytes(c.name));
    const std::string log = nginx_->WaitForAccessLog(lines + r.hasRequest);
    EXPECT_EQ(test::CountOf(log, UrlOf(c.name)), before + r.hasRequest)
        << "each missing run fetched once, nothing after";
    EXPECT_EQ(test::CountOf(log, "\n"), lines + r.hasRequest) << log;
  }
}

TEST_F(ClientHandlerAsyncE2E, CancellingAnOutstandingTokenEndsItCancelled) {
  const InstallEntry* slow = ByName("slow.bin");
  ASSERT_TRUE(slow);
  AsyncToken token;
  const QueryResult r = MakeResident(slow->contentKey, slow->contentSize, &token);
  ASSERT_EQ(r.error, E_ASYNC);
  const uint64_t id = token.GetId(false);
  Completion done;
  AsyncAction action;
  MakeAsyncAction(action, 0, nullptr, &done, &Completion::Run);
  control_->SetCompletion(token, action);
  EXPECT_FALSE(done.WaitFor(seconds(0))) << "3 MiB at 32 KiB/s is still running";
  control_->Cancel(token);
  ASSERT_TRUE(done.WaitFor(seconds(30)));
  EXPECT_EQ(done.result, E_CANCEL);
  int32_t result = 0;
  ASSERT_TRUE(TokenEnds(id, &result));
  EXPECT_EQ(result, E_CANCEL);
  // The handler goes on serving: another file still streams in.
  const peers::cdn::BuiltFile& app = built_.files.at("bin/app");
  EXPECT_TRUE(Read(app.cKey, app.cSize) == Bytes("bin/app"));
}

TEST_F(ClientHandlerAsyncE2E, ReleasingTheHandlerWithWorkOutstandingEndsEveryToken) {
  test::LentDownloader lent;
  lent.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo((nginx_->BaseUrl() + "/").c_str()));
  test::TempDir other;
  for (bool lend : {false, true}) {
    SCOPED_TRACE(lend ? "lent downloader" : "own downloader");
    if (lend) Initialize(other.path(), lent.Get());
    const InstallEntry* slow = ByName("slow.bin");
    const InstallEntry* loose = ByName("loose.bin");
    ASSERT_TRUE(slow && loose);
    std::vector<std::unique_ptr<AsyncToken>> tokens;
    std::vector<uint64_t> ids;
    std::vector<std::unique_ptr<Completion>> completions;
    for (int i = 0; i < 3; ++i) {
      tokens.push_back(std::make_unique<AsyncToken>());
      const QueryResult r = MakeResident(slow->contentKey, slow->contentSize, tokens.back().get());
      ASSERT_EQ(r.error, E_ASYNC);
      ids.push_back(tokens.back()->GetId(false));
      completions.push_back(std::make_unique<Completion>());
      AsyncAction action;
      MakeAsyncAction(action, 0, nullptr, completions.back().get(), &Completion::Run);
      control_->SetCompletion(*tokens.back(), action);
    }
    tokens.push_back(std::make_unique<AsyncToken>());
    const QueryResult owned = MakeResident(loose->contentKey, loose->contentSize, tokens.back().get());
    ASSERT_TRUE(owned.error == E_ASYNC || owned.error == E_SUCCESS) << GetErrorName(owned.error);
    ids.push_back(tokens.back()->GetId(false));

    const auto start = steady_clock::now();
    client_.Reset();
    EXPECT_LT(steady_clock::now() - start, seconds(20)) << "the release waits for no download to finish";
    for (auto& c : completions) {
      ASSERT_TRUE(c->WaitFor(seconds(30))) << "a bound completion ran";
      EXPECT_NE(c->result, E_SUCCESS) << "a slow download cannot have finished";
    }
    for (uint64_t id : ids) {
      int32_t result = 0;
      EXPECT_TRUE(TokenEnds(id, &result)) << "token " << id;
    }
  }
}

TEST_F(ClientHandlerAsyncE2E, ABlockingReadOnTheDispatcherThreadDoesNotWaitForItself) {
  const peers::cdn::BuiltFile& app = built_.files.at("bin/app");
  const InstallEntry* loose = ByName("loose.bin");
  ASSERT_TRUE(loose);
  // The completion action of one request reads another file that nothing
  // holds yet; its writes are work of the very thread that waits for them.
  std::string got;
  AsyncToken token;
  ASSERT_EQ(MakeResident(loose->contentKey, loose->contentSize, &token).error, E_ASYNC);
  Completion done;
  done.then = [&] { got = Read(app.cKey, app.cSize); };
  BindOnDispatcher(control_, token, done);
  if (!done.WaitFor(seconds(60))) {
    ADD_FAILURE() << "the dispatcher thread waits for itself";
    std::abort();  // the stack cannot be taken down while the thread hangs
  }
  EXPECT_EQ(done.thread, DispatcherThread(control_));
  EXPECT_TRUE(got == Bytes("bin/app")) << got.substr(0, 40);
  EXPECT_TRUE(Read(app.cKey, app.cSize, QF_LOCAL_ONLY) == Bytes("bin/app"));
}

}  // namespace
}  // namespace kavo
