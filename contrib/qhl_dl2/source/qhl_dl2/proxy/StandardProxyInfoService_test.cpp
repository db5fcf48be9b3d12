/*
 * Exercises the asynchronous proxy service over a real StandardNetwork, using a source whose
 * lookups the test can hold back. Lookup starts a request whose completion copies the answer into
 * an Outcome; the completion runs when the test thread pumps the network's dispatcher through
 * RunUntil or Poll. An Outcome is therefore written and read on one thread and needs no lock, but
 * it must stay alive until its completion has run, because the completion holds a reference to it.
 */
#include "qhl_dl2/proxy/StandardProxyInfoService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread/testsupport/WaitUntilBlocked.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/proxy/EnvSyncProxyInfoService.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::RunUntil;

// Answers one fixed proxy, optionally holding each lookup until released.
class GatedSource : public SyncProxyInfoService {
 public:
  explicit GatedSource(bool gated) : open_(!gated) {}
  FetchError GetProxyInfo(const URL& target, ProxyInfo& info) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the gate, so WaitEntered can see a lookup that is still being held.
    ++entered_;
    // One condition variable serves both the gate and the entry count, so every notification wakes
    // all waiters and each rechecks its own predicate.
    changed_.notify_all();
    // Waiting gives up the mutex, which lets Open and WaitEntered in while a lookup is held. Once
    // opened, the gate stays open for later lookups.
    changed_.wait(lock, [this] { return open_; });
    info.target = target;
    info.proxies.push_back(NetworkAddress::Parse("10.0.0.7:3128"));
    lookupThread_ = std::this_thread::get_id();
    return FETCH_OK;
  }
  void WaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::thread::id LookupThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookupThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  // Lookups started so far; it never goes down, so WaitEntered also returns for lookups that have
  // already finished.
  int entered_ = 0;
  std::thread::id lookupThread_;
};

struct Outcome {
  bool done = false;
  // Starts as a failure, so a test expecting FETCH_OK or FETCH_CANCELED cannot pass on an outcome
  // nobody wrote.
  FetchError error = FETCH_ERR_FAILURE;
  size_t proxies = 0;
  std::thread::id thread;
};

void Lookup(ProxyInfoService& service, const char* target, Outcome& out) {
  Action completion;
  auto* r = detail::MakeGetProxyInfoFn(completion, [&out](FetchError e, ProxyInfo& info) {
    out.done = true;
    out.error = e;
    out.proxies = info.proxies.size();
    out.thread = std::this_thread::get_id();
  });
  // Moving an Action hands over only its block pointer, so `r`, which points into that block,
  // stays valid for the two output pointers.
  service.GetProxyInfo(URL::FromCString(target), &r->info, &r->error, std::move(completion));
}

class StandardProxyInfoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StandardNetwork::CreateDefault(network_), NET_OK); }
  // Runs after the test body's locals are gone, so a test's service is destroyed before the
  // network shuts down.
  void TearDown() override { network_->Shutdown(); }
  std::shared_ptr<Network> network_;
};

TEST_F(StandardProxyInfoServiceTest, CreationNeedsANetworkAndDefaultsToTheEnvironment) {
  std::shared_ptr<ProxyInfoService> service;
  EXPECT_EQ(StandardProxyInfoService::Create(service, {}), FETCH_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(service);

  std::shared_ptr<SyncProxyInfoService> source;
  ASSERT_EQ(SyncProxyInfoService::CreateDefault(source), FETCH_OK);
  // Holds because the system source reports FETCH_ERR_PLATFORM_NOT_SUPPORTED here, which makes
  // CreateDefault fall back to the environment.
  EXPECT_NE(dynamic_cast<EnvSyncProxyInfoService*>(source.get()), nullptr);

  ASSERT_EQ(StandardProxyInfoService::Create(service, {network_, nullptr}), FETCH_OK);
  EXPECT_TRUE(service);
}

TEST_F(StandardProxyInfoServiceTest, AnswersArriveOnTheDispatcherFromALookupThread) {
  auto source = std::make_shared<GatedSource>(false);
  std::shared_ptr<ProxyInfoService> service;
  ASSERT_EQ(StandardProxyInfoService::Create(service, {network_, source}), FETCH_OK);
  Outcome a, b;
  Lookup(*service, "http://a/", a);
  Lookup(*service, "http://b/", b);
  ASSERT_TRUE(RunUntil(*network_, [&] { return a.done && b.done; }));
  EXPECT_EQ(a.error, FETCH_OK);
  EXPECT_EQ(a.proxies, 1u);
  // The test thread pumps the dispatcher, so the completion must have run on it, while the lookup
  // itself must not have.
  EXPECT_EQ(a.thread, std::this_thread::get_id());
  EXPECT_NE(source->LookupThread(), std::this_thread::get_id());
  service->Shutdown();
}

TEST_F(StandardProxyInfoServiceTest, RequestsAfterBeginShutdownAreCanceledThroughTheDispatcher) {
  std::shared_ptr<ProxyInfoService> service;
  ASSERT_EQ(StandardProxyInfoService::Create(service, {network_, std::make_shared<GatedSource>(false)}), FETCH_OK);
  service->BeginShutdown();
  Outcome out;
  Lookup(*service, "http://a/", out);
  EXPECT_FALSE(out.done);  // never inside the call
  // The cancellation is itself a posted answer, so the dispatcher still has to be pumped before
  // the outcome changes.
  ASSERT_TRUE(RunUntil(*network_, [&] { return out.done; }));
  EXPECT_EQ(out.error, FETCH_CANCELED);
}

TEST_F(StandardProxyInfoServiceTest, ShutdownWaitsForTheRunningLookupToPostItsAnswer) {
  auto source = std::make_shared<GatedSource>(true);
  std::shared_ptr<ProxyInfoService> service;
  ASSERT_EQ(StandardProxyInfoService::Create(service, {network_, source}), FETCH_OK);
  Outcome out;
  Lookup(*service, "http://a/", out);
  // Makes sure the lookup is inside the source before Shutdown starts; otherwise the test might
  // not cover a running lookup.
  source->WaitEntered(1);
  std::atomic<bool> returned{false};
  // Zero means the stopper has not published its thread id yet; the test thread spins until it
  // has.
  std::atomic<pid_t> stopperId{0};
  std::thread stopper([&] {
    stopperId = Corvanta::Threads::testing::CurrentThreadId();
    service->Shutdown();
    returned = true;
  });
  while (stopperId == 0) std::this_thread::yield();
  // A Shutdown that did not wait would return instead of sleeping.
  EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(stopperId));
  EXPECT_FALSE(returned);
  // Must come before the join: Shutdown waits for the held lookup, so joining first would never
  // return.
  source->Open();
  stopper.join();
  // The answer was posted before Shutdown returned.
  EXPECT_TRUE(network_->GetDispatcher()->Poll() || out.done);
  // The Poll above may already have run the completion, in which case this condition holds from
  // the start.
  ASSERT_TRUE(RunUntil(*network_, [&] { return out.done; }));
  EXPECT_EQ(out.error, FETCH_OK);
}

}  // namespace
}  // namespace qhl
