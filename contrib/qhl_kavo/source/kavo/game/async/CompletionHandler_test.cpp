/*
 * Drives a CompletionHandler over a scripted inner handler and checks what it asks, what it
 * answers and how it counts pending operations on tokens. A test sends a query through the stack,
 * the script replies with success, a data error or E_ASYNC plus a request id, and the test then
 * plays the background work by calling OnActionComplete with that id. A successful completion
 * makes the handler ask the inner handler again, which shows up in the recorded queries. Token
 * state is read back through the shared AsyncTokenTable instance, so tests use tokens and request
 * ids of their own.
 */
#include "kavo/async/CompletionHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread/testsupport/WaitUntilBlocked.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

// An inner handler that answers by script and records what it was asked.
class ScriptedHandler : public IQueryHandler {
 public:
  using Script = std::function<QueryResult(const QueryParams&, int call)>;
  explicit ScriptedHandler(Script script) : script_(std::move(script)) {}

  QueryResult Query(const QueryParams& params) override {
    int call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(params);
      call = static_cast<int>(asked_.size());
    }
    // Runs without the mutex, so a script may block while another thread queries or reads Asked().
    // The first query has call 1, not 0.
    return script_(params, call);
  }
  std::vector<QueryParams> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::vector<QueryParams> asked_;
};

// The completion count travels in hasRequest and is dropped unless the error is E_ASYNC:
// Answer(E_ASYNC, id, 3) expects three reports, while Answer(E_SUCCESS) carries 0.
QueryResult Answer(int error, uint32_t requestId = 0, uint8_t completions = 1) {
  QueryResult r;
  r.error = error;
  r.requestId = requestId;
  r.hasRequest = error == E_ASYNC ? completions : 0;
  return r;
}

// Members are destroyed in reverse order, so the stack lets go of the handler before the inner
// handler it was built on. The wait bounds how long a completion blocks for a request that is not
// registered yet; the long default keeps a slow machine from failing a test that needs the wait.
struct Stack {
  explicit Stack(ScriptedHandler::Script script, std::chrono::milliseconds wait = std::chrono::seconds(10))
      : inner(new ScriptedHandler(std::move(script))) {
    CompletionHandler::Parameters params;
    params.inner = inner.Get();
    params.registrationWait = wait;
    handler = Corvanta::Lock::RefPtr<CompletionHandler>::Adopt(CreateCompletionHandler(params, nullptr));
  }
  Corvanta::Lock::RefPtr<ScriptedHandler> inner;
  Corvanta::Lock::RefPtr<CompletionHandler> handler;
};

AsyncTokenTable& Table() { return *AsyncTokenTable::Instance(); }

// Eight asks are the first one plus seven retries. The first must carry the caller's flags
// unchanged; the retry flags are added from the second on, and giving up is logged once rather
// than per attempt.
TEST(CompletionHandlerTest, CorruptDataIsRetriedWithRefetchAtMostEightAsks) {
  Stack stack([](const QueryParams&, int) { return Answer(E_DATA_ERROR); });
  test::LogCapture log;
  QueryParams query;
  query.kind = QA_READ_DATA;
  query.flags = QF_SOURCE_FIRST;
  EXPECT_EQ(stack.handler->Query(query).error, E_DATA_ERROR);
  std::vector<QueryParams> asked = stack.inner->Asked();
  ASSERT_EQ(asked.size(), 8u);
  EXPECT_EQ(asked[0].flags, uint32_t{QF_SOURCE_FIRST});
  for (uint32_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].flags & (QF_REFETCH | QF_NO_PATCH), uint32_t{QF_REFETCH | QF_NO_PATCH});
    // The retry number is carried inside the flags: asked[1] holds 1 and asked[7] holds 7.
    EXPECT_EQ(QueryRetryCount(asked[i].flags), i);
  }
  size_t lines = 0;
  for (const auto& line : log.Lines())
    if (line.channel == "CompletionHandler" && line.text.find("exceeded maximum retries") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST(CompletionHandlerTest, RetryThatSucceedsStopsAsking) {
  // Calls 1 and 2 report corrupt data and call 3 succeeds, hence three asks in all.
  Stack stack([](const QueryParams&, int call) { return Answer(call < 3 ? E_DATA_ERROR : E_SUCCESS); });
  EXPECT_EQ(stack.handler->Query(QueryParams{}).error, E_SUCCESS);
  EXPECT_EQ(stack.inner->Asked().size(), 3u);
}

TEST(CompletionHandlerTest, AsyncAnswerCountsOnePendingAndCompletionReissuesAndReleases) {
  uint32_t request = NextAsyncRequestId();
  // The script tells the re-issue from the caller's query by QF_NO_TOKEN_REGISTRATION, which the
  // handler adds when it asks again.
  Stack stack([&](const QueryParams& q, int) {
    return (q.flags & QF_NO_TOKEN_REGISTRATION) ? Answer(E_SUCCESS) : Answer(E_ASYNC, request);
  });
  AsyncToken token;
  QueryParams query;
  query.kind = QA_READ_DATA;
  query.token = &token;
  query.flags = QF_MAKE_RESIDENT | QF_SOURCE_FIRST;
  QueryResult answer = stack.handler->Query(query);
  EXPECT_EQ(answer.error, E_ASYNC);
  EXPECT_EQ(answer.requestId, request);
  uint64_t id = token.GetId(false);
  ASSERT_NE(id, 0u);
  // One E_ASYNC answer is one pending operation. It keeps the token from completing until
  // OnActionComplete has run the re-issue.
  EXPECT_EQ(Table().PendingCount(id), 1u);
  EXPECT_EQ(token.InUseCount(), 0u);

  stack.handler->OnActionComplete(request, 0);
  std::vector<QueryParams> asked = stack.inner->Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[1].flags & QF_NO_TOKEN_REGISTRATION);
  // The re-issue does not inherit every flag: QF_SOURCE_FIRST was set on the caller's query and
  // must be gone here.
  EXPECT_FALSE(asked[1].flags & QF_SOURCE_FIRST);
  ASSERT_NE(asked[1].token, nullptr);
  EXPECT_NE(asked[1].token, &token) << "the re-issue runs on the handler's own copy";
  EXPECT_EQ(Table().PendingCount(id), 0u);
  EXPECT_EQ(stack.handler->PendingCount(), 0u);
  EXPECT_TRUE(Table().IsOwned(id)) << "the copy never owned the caller's slot";
}

// The re-issue is itself answered with E_ASYNC, under a new request id. The pending count of the
// first request passes on to the second, so the token stays at 1 instead of rising to 2, and only
// the completion of the second brings it to 0.
TEST(CompletionHandlerTest, SecondAsyncAnswerOnReissueAddsNoPending) {
  uint32_t first = NextAsyncRequestId(), second = NextAsyncRequestId();
  Stack stack([&](const QueryParams&, int call) {
    return call == 1 ? Answer(E_ASYNC, first) : call == 2 ? Answer(E_ASYNC, second) : Answer(E_SUCCESS);
  });
  AsyncToken token;
  QueryParams query;
  query.token = &token;
  ASSERT_EQ(stack.handler->Query(query).error, E_ASYNC);
  uint64_t id = token.GetId(false);
  stack.handler->OnActionComplete(first, 0);
  EXPECT_EQ(Table().PendingCount(id), 1u);
  EXPECT_EQ(stack.handler->PendingCount(), 1u);
  stack.handler->OnActionComplete(second, 0);
  EXPECT_EQ(Table().PendingCount(id), 0u);
  EXPECT_EQ(stack.inner->Asked().size(), 3u);
}

TEST(CompletionHandlerTest, FailedBackgroundWorkReleasesWithoutReissue) {
  // One ordinary error code and -1, the result an action reports when it is dropped without being
  // run. Both must give back the pending count without asking the inner handler again.
  for (int32_t failure : {int32_t{E_IO_ERROR}, int32_t{-1}}) {
    uint32_t request = NextAsyncRequestId();
    Stack stack([&](const QueryParams&, int) { return Answer(E_ASYNC, request); });
    AsyncToken token;
    QueryParams query;
    query.token = &token;
    ASSERT_EQ(stack.handler->Query(query).error, E_ASYNC);
    uint64_t id = token.GetId(false);
    stack.handler->OnActionComplete(request, failure);
    EXPECT_EQ(stack.inner->Asked().size(), 1u);
    EXPECT_EQ(Table().PendingCount(id), 0u);
  }
}

TEST(CompletionHandlerTest, ReleasedWithRequestsRegisteredItEndsTheirTokensCancelled) {
  uint32_t request = NextAsyncRequestId();
  // Held by pointer so that the handler can be destroyed while the token is still there to be
  // checked. The answer announces two completions, and only one is delivered.
  auto stack = std::make_unique<Stack>([&](const QueryParams&, int) { return Answer(E_ASYNC, request, 2); });
  AsyncToken token;
  QueryParams query;
  query.token = &token;
  ASSERT_EQ(stack->handler->Query(query).error, E_ASYNC);
  const uint64_t id = token.GetId(false);
  stack->handler->OnActionComplete(request, 0);  // one of two: the request stays registered
  ASSERT_EQ(Table().PendingCount(id), 1u);
  stack.reset();  // no completion can come any more
  EXPECT_EQ(Table().PendingCount(id), 0u);
  int32_t result = 0;
  // The poll can succeed only because destroying the handler took away the last pending count; the
  // result starts at 0, so E_CANCEL must have come from the table.
  EXPECT_TRUE(Table().Poll(id, &result));
  EXPECT_EQ(result, E_CANCEL);
}

// With three completions announced, the first two only count down and the inner handler has still
// been asked once; the third triggers the re-issue. The query has no token, so the counting does
// not depend on one.
TEST(CompletionHandlerTest, SeveralCompletionsAreCountedBeforeTheReissue) {
  uint32_t request = NextAsyncRequestId();
  Stack stack([&](const QueryParams& q, int) {
    return (q.flags & QF_NO_TOKEN_REGISTRATION) ? Answer(E_SUCCESS) : Answer(E_ASYNC, request, 3);
  });
  QueryParams query;
  ASSERT_EQ(stack.handler->Query(query).error, E_ASYNC);
  stack.handler->OnActionComplete(request, 0);
  stack.handler->OnActionComplete(request, 0);
  EXPECT_EQ(stack.inner->Asked().size(), 1u);
  stack.handler->OnActionComplete(request, 0);
  EXPECT_EQ(stack.inner->Asked().size(), 2u);
}

TEST(CompletionHandlerTest, CompletionBeforeRegistrationWaitsForIt) {
  uint32_t request = NextAsyncRequestId();
  // Declared outside the script because the thread outlives the script's call: it can go on only
  // after Query has registered the answer.
  std::thread completer;
  Stack stack([&](const QueryParams& q, int) {
    if (q.flags & QF_NO_TOKEN_REGISTRATION) return Answer(E_SUCCESS);
    // The background work reports before this answer is registered: its
    // report waits before the answer is given.
    std::atomic<pid_t> completerId{0};
    // The thread uses completerId only before it enters OnActionComplete, and the script does not
    // return until it has seen the value, so the reference is not used after the variable is gone.
    completer = std::thread([&] {
      completerId = Corvanta::Threads::testing::CurrentThreadId();
      stack.handler->OnActionComplete(request, 0);
    });
    while (completerId == 0) std::this_thread::yield();
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(completerId));
    return Answer(E_ASYNC, request);
  });
  AsyncToken token;
  QueryParams query;
  query.token = &token;
  ASSERT_EQ(stack.handler->Query(query).error, E_ASYNC);
  // The re-issue runs within OnActionComplete on the completer's thread, so the recorded queries
  // and the pending count are final only after the join.
  completer.join();
  EXPECT_EQ(stack.inner->Asked().size(), 2u);
  EXPECT_EQ(Table().PendingCount(token.GetId(false)), 0u);
}

TEST(CompletionHandlerTest, CompletionForUnknownRequestGivesUpAfterTheBound) {
  // No query ever registers the id reported below, so the call blocks for the whole bound; 30 ms
  // replaces the default of ten seconds.
  Stack stack([](const QueryParams&, int) { return Answer(E_SUCCESS); }, std::chrono::milliseconds(30));
  test::LogCapture log;
  stack.handler->OnActionComplete(NextAsyncRequestId(), 0);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "CompletionHandler", "without a registered query"));
}

TEST(CompletionHandlerTest, PendingListGrowsByHalfAndFindsEveryEntry) {
  std::vector<uint32_t> requests;
  for (int i = 0; i < 17; ++i) requests.push_back(NextAsyncRequestId());
  size_t next = 0;
  Stack stack([&](const QueryParams& q, int) {
    return (q.flags & QF_NO_TOKEN_REGISTRATION) ? Answer(E_SUCCESS) : Answer(E_ASYNC, requests[next++]);
  });
  // Sized once, because the queries hold pointers to the elements and a reallocation would move
  // them.
  std::vector<AsyncToken> tokens(17);
  EXPECT_EQ(stack.handler->PendingCapacity(), 16u);
  for (auto& token : tokens) {
    QueryParams query;
    query.token = &token;
    ASSERT_EQ(stack.handler->Query(query).error, E_ASYNC);
  }
  // The list starts with 16 entries, so the 17th request makes it grow by half: 16 + 8 = 24.
  EXPECT_EQ(stack.handler->PendingCapacity(), 24u);
  // Out of order, so removals move entries around.
  for (size_t i : {5u, 16u, 0u, 9u, 1u, 2u, 3u, 4u, 6u, 7u, 8u, 10u, 11u, 12u, 13u, 14u, 15u}) {
    uint64_t id = tokens[i].GetId(false);
    ASSERT_EQ(Table().PendingCount(id), 1u);
    stack.handler->OnActionComplete(requests[i], 0);
    // Each request has its own token, so completing the wrong entry would leave this count at 1.
    EXPECT_EQ(Table().PendingCount(id), 0u) << "request " << i;
  }
  EXPECT_EQ(stack.handler->PendingCount(), 0u);
}

TEST(CompletionHandlerTest, CancelledTokenIsAnsweredWithoutTheInnerHandler) {
  Stack stack([](const QueryParams&, int) { return Answer(E_SUCCESS); });
  AsyncToken token;
  // The id has to be created first, as cancelling works on the table's slot for it.
  Table().Cancel(token.GetId(true));
  QueryParams query;
  query.token = &token;
  QueryResult r = stack.handler->Query(query);
  EXPECT_EQ(r.error, E_CANCEL);
  EXPECT_TRUE(stack.inner->Asked().empty());
}

// The inner handler has promised a later completion, but no pending count can be kept for it, so
// the caller gets E_FAILURE instead of an E_ASYNC that would never resolve. With a closed token
// the request still has a valid id and its background work still reports, so that report must find
// an entry.
TEST(CompletionHandlerTest, AsyncAnswerThatCannotBeTrackedIsAFailure) {
  struct Case {
    const char* name;
    bool closeToken;
    bool zeroRequest;
  };
  for (const Case& c : {Case{"closed token", true, false}, Case{"request id 0", false, true}}) {
    SCOPED_TRACE(c.name);
    uint32_t request = c.zeroRequest ? 0 : NextAsyncRequestId();
    Stack stack([&](const QueryParams&, int) { return Answer(E_ASYNC, request); });
    AsyncToken token;
    // Nothing is pending on the new token, so this poll completes it and later operations can no
    // longer be added.
    if (c.closeToken) Table().Poll(token.GetId(true), nullptr);
    QueryParams query;
    query.token = &token;
    test::LogCapture log;
    EXPECT_EQ(stack.handler->Query(query).error, E_FAILURE);
    if (!c.zeroRequest) stack.handler->OnActionComplete(request, 0);  // finds its entry, does not block
  }
}

TEST(CompletionHandlerTest, MissingInnerHandlerIsRefused) {
  Error error = E_SUCCESS;
  // Default parameters leave the inner handler null.
  EXPECT_EQ(CreateCompletionHandler({}, &error), nullptr);
  EXPECT_EQ(error, E_INVALID_ARGUMENT);
}

TEST(NextAsyncRequestIdTest, NeverZeroAcrossTheWrap) {
  // Sets the last id handed out, so the next one is 0xFFFFFFFF. The increment after that would
  // give 0, which stands for no request, and is skipped in favour of 1.
  internal::SetNextAsyncRequestIdForTesting(0xFFFFFFFEu);
  EXPECT_EQ(NextAsyncRequestId(), 0xFFFFFFFFu);
  EXPECT_EQ(NextAsyncRequestId(), 1u);
  EXPECT_EQ(NextAsyncRequestId(), 2u);
}

}  // namespace
}  // namespace kavo
