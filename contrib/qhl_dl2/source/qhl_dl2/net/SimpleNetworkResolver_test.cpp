/*
 * Checks lookups through a whole network, whose loop the test thread drives until the completion
 * has run, and on a bare resolver whose completions the test polls itself. A lookup runs on the
 * resolver's worker, but its completion comes back through a dispatcher, so an Outcome changes
 * only while the test thread runs that dispatcher and can be read without a lock.
 */
#include "qhl_dl2/net/SimpleNetworkResolver.h"

#include <gtest/gtest.h>
#include <chrono>

#include <string>
#include <thread>

#include "qhl_dl2/net/ResultAdaptors.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::RunUntil;

// Only numeric hosts and local service names: no lookup leaves the machine.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StandardNetwork::CreateDefault(network_), NET_OK); }
  void TearDown() override { network_->Shutdown(); }

  // Starts out as a failure, so a completion that never ran cannot pass for a success.
  struct Outcome {
    bool done = false;
    NetworkError error = NET_ERR_FAILURE;
    std::vector<NetworkResolverInfo> results;
    std::thread::id thread;
  };

  // Starts one lookup and returns without waiting. `out` is captured by reference and must outlive
  // the completion; `tag` is added to order_ when the completion runs.
  void Resolve(NetworkAddressType type, const char* host, const char* service, Outcome& out, char tag = '.') {
    Action completion;
    auto* r =
        detail::MakeResolveFn(completion, [this, &out, tag](NetworkError e, std::vector<NetworkResolverInfo>& list) {
          order_ += tag;
          out.done = true;
          out.error = e;
          out.results = list;
          out.thread = std::this_thread::get_id();
        });
    // `r` points into the completion, so the results and the error travel with it. std::move is
    // only a cast here: both references are taken before Resolve moves anything.
    network_->GetResolver()->Resolve(NetworkResolverRequest{type, host, service}, r->results, r->error,
                                     std::move(completion));
  }

  std::shared_ptr<Network> network_;
  std::string order_;
};

TEST_F(ResolverTest, ResolvesOnTheWorkerAndCompletesOnTheLoopThread) {
  Outcome out;
  Resolve(NET_ADDR_INET4, "127.0.0.1", "8080", out);
  // Holds however quick the worker is, since the completion needs the loop and this thread has not
  // run it yet.
  EXPECT_FALSE(out.done);
  ASSERT_TRUE(RunUntil(*network_, [&] { return out.done; }));
  EXPECT_EQ(out.error, NET_OK);
  ASSERT_EQ(out.results.size(), 1u);
  char text[kNetworkAddressTextSize];
  EXPECT_STREQ(out.results[0].address.Format(text, sizeof text), "127.0.0.1:8080");
  EXPECT_EQ(out.thread, std::this_thread::get_id());
}

TEST_F(ResolverTest, TheRequestedTypeSelectsTheFamily) {
  // Lookup asks for IPv6 only when the type is NET_ADDR_INET6, so NET_ADDR_NONE gives IPv4
  // addresses.
  struct Case {
    NetworkAddressType type;
    const char* host;
    NetworkAddressType expected;
  } cases[] = {{NET_ADDR_NONE, "127.0.0.1", NET_ADDR_INET4}, {NET_ADDR_INET6, "::1", NET_ADDR_INET6}};
  for (const Case& c : cases) {
    Outcome out;
    Resolve(c.type, c.host, "443", out);
    ASSERT_TRUE(RunUntil(*network_, [&] { return out.done; }));
    ASSERT_EQ(out.error, NET_OK) << c.host;
    ASSERT_FALSE(out.results.empty());
    for (const auto& info : out.results) {
      EXPECT_EQ(info.address.type, c.expected);
      EXPECT_EQ(info.address.port, 443u);
    }
  }
}

TEST_F(ResolverTest, AFailedLookupReportsFailureWithAnEmptyList) {
  Outcome out;
  Resolve(NET_ADDR_INET4, "127.0.0.1", "no-such-service-here", out);
  ASSERT_TRUE(RunUntil(*network_, [&] { return out.done; }));
  EXPECT_EQ(out.error, NET_ERR_FAILURE);
  // Lookup clears the list before it calls getaddrinfo, so a failure leaves it empty.
  EXPECT_TRUE(out.results.empty());
}

TEST_F(ResolverTest, LookupsCompleteInRequestOrder) {
  Outcome first, second;
  Resolve(NET_ADDR_INET4, "127.0.0.1", "1", first, '1');
  Resolve(NET_ADDR_INET4, "127.0.0.2", "2", second, '2');
  ASSERT_TRUE(RunUntil(*network_, [&] { return first.done && second.done; }));
  // Both tags are added on this thread, in the order the single worker finished the lookups.
  EXPECT_EQ(order_, "12");
}

TEST_F(ResolverTest, ALookupAfterTheResolverShutDownCompletesCanceled) {
  network_->GetResolver()->ShutdownAndWait();
  Outcome out;
  // The worker's dispatcher refuses this lookup, which is released unrun; its destructor sets
  // NET_CANCELED and posts the completion to the network's loop, which still runs.
  Resolve(NET_ADDR_INET4, "127.0.0.1", "80", out);
  ASSERT_TRUE(RunUntil(*network_, [&] { return out.done; }));
  EXPECT_EQ(out.error, NET_CANCELED);
  EXPECT_EQ(out.thread, std::this_thread::get_id());
}

TEST(SimpleResolverTest, DestroyingTheResolverCancelsQueuedLookups) {
  auto completions = std::make_shared<StandardDispatcher>();
  std::shared_ptr<SimpleNetworkResolver> resolver;
  ASSERT_EQ(SimpleNetworkResolver::Create(resolver), NET_OK);
  resolver->SetDispatcher(completions);
  const int kLookups = 20;
  int done = 0;
  // Sized in full beforehand: the lookups keep references to the elements, so neither vector may
  // grow while they are pending.
  std::vector<NetworkError> errors(kLookups, NET_ERR_FAILURE);
  std::vector<std::vector<NetworkResolverInfo>> lists(kLookups);
  for (int i = 0; i < kLookups; ++i)
    resolver->Resolve(NetworkResolverRequest{NET_ADDR_INET4, "127.0.0.1", "80"}, lists[i], errors[i],
                      MakeAction([&done] { ++done; }));
  // Queued lookups hold the resolver, so its last reference may go on the
  // worker, after this returns: wait (bounded) for every completion.
  resolver.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // `done` changes only inside Poll on this thread, so a plain int is enough. The deadline turns a
  // lost completion into a failed check instead of a hang.
  while (done < kLookups && std::chrono::steady_clock::now() < deadline) {
    if (!completions->Poll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done, kLookups);  // each completion ran exactly once, resolved or canceled
  // How many lookups ran before the shutdown depends on timing, so both results are right.
  for (NetworkError e : errors) EXPECT_TRUE(e == NET_OK || e == NET_CANCELED) << NetworkErrorToString(e);
}

}  // namespace
}  // namespace qhl
