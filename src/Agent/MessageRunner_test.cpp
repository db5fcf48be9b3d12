/*
 * Tests the request state machine against a scripted local Agent: what the callback gets, which
 * error is reported and how many requests arrive. The fixture joins an Agent install, an event
 * router with a recording listener and a stop flag, and its Run helper sends one SimpleMessage
 * with short back-offs. A typical test scripts the answers, starts the Agent, makes a server and
 * compares the outcome with the Agent's own request list. Tests that need another message class,
 * other limits or an unfinished message build their own runner.
 */
#include "src/Agent/MessageRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/Agent/AgentEventRouter.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/AgentRun.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/RecordingListener.h"

namespace Agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentInstall;

class MessageRunnerTest : public ::testing::Test {
 protected:
  MessageRunnerTest() { router_.Listeners().AddListener(&errors_); }

  Corvanta::Lock::RefPtr<AgentServer> MakeServer() { return testing::QuickServer(install_); }

  // Runs one simple message; the callback's results (none when it was not called).
  std::vector<int> Run(AgentServer& server, const std::string& method, const std::string& path,
                       const std::string& body = "") {
    MessageRunner runner(server, router_, stopping_);
    RetryLimits limits;
    // Three retries make four sends at most, which is where the 4 in the 401 case comes from.
    // Waits of 1, 2 and 4 ms keep the tests fast.
    limits.attempts = 3;
    limits.firstBackoffMs = 1;
    limits.maxBackoffMs = 4;
    runner.SetRetryLimits(limits);
    std::vector<int> results;
    Corvanta::Lock::RefPtr<BaseMessage> message(
        new SimpleMessage(path, method, body, [&](int r) { results.push_back(r); }));
    runner.RunMessage(message);
    // Holds for failed and refused messages too, so Run does not suit a run that is stopped
    // halfway.
    EXPECT_EQ(message->state, MESSAGE_DONE);
    return results;
  }

  // Counts the request lines that end in a space and the path, over any transport. The space keeps
  // "/1" from matching "/test/1", and the size check keeps the subtraction from wrapping on short
  // lines.
  int RequestsTo(const std::string& path) {
    std::istringstream lines(install_.Requests());
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
      if (line.size() > path.size() && line.compare(line.size() - path.size() - 1, std::string::npos, " " + path) == 0)
        ++count;
    return count;
  }

  void Script(const std::string& text) { install_.Script(text); }

  AgentInstall install_;
  testing::LogLines log_;
  AgentEventRouter router_;
  testing::RecordingListener errors_;
  std::atomic<bool> stopping_{false};
};

TEST_F(MessageRunnerTest, EveryReplyKind) {
  struct Case {
    const char* answer;
    int result;
    const char* errorTarget;  // "" when no error is reported
    int errorCode;
    int requests;  // how many times the request reached the Agent
  };
  // The error numbers sit on both sides of the borders: 2099 and 3004 count as success, 2100 and
  // 3003 as errors. An HTTP failure or unreadable reply gives the callback 2400, and some of these
  // report no error at all.
  const Case cases[] = {
      {"ok", 0, "", 0, 1},
      {"empty", 0, "", 0, 1},
      {"error=0", 0, "", 0, 1},
      {"error=-1", 0, "", 0, 1},
      {"error=3", 0, "", 0, 1},
      {"error=2099", 0, "", 0, 1},
      {"error=3004", 0, "", 0, 1},
      {"error=1", 1, "__system__", 1, 1},
      {"error=2", 2, "__system__", 2, 1},
      {"error=2100", 2100, "__system__", 2100, 1},
      {"error=3003", 3003, "__system__", 3003, 1},
      {"garbage", 2400, "", 0, 1},
      {"404", 2400, "", 0, 1},
      {"500", 2400, "", 0, 1},
      {"503", 2400, "", 0, 1},
      {"400", 2400, "agent", kErrorRequestRefused, 1},
      {"405", 2400, "agent", kErrorRequestRefused, 1},
      // Retried until the bound (3 retries), then reported.
      {"401", 2400, "agent", kErrorAgentNotAnswering, 4},
      {"nothing", 2400, "agent", kErrorAgentNotAnswering, 0},
  };
  std::string script;
  // Each case gets a path of its own from its index, so the request counts of the cases do not
  // mix.
  for (size_t i = 0; i < std::size(cases); ++i)
    script += "GET /test/" + std::to_string(i) + " " + cases[i].answer + "\n";
  script += "GET /test/once 401 once\nGET /test/once ok\n";
  Script(script);
  ASSERT_GT(install_.Start(), 0);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.answer);
    errors_.errors.clear();
    // A new server for each case, so a transport switched or a connection renewed by one case does
    // not carry over to the next.
    auto server = MakeServer();
    const std::string path = "/test/" + std::to_string(i);
    EXPECT_EQ(Run(*server, "GET", path), std::vector<int>{c.result});
    if (*c.errorTarget) {
      ASSERT_EQ(errors_.errors.size(), 1u);
      EXPECT_EQ(errors_.errors[0].target, c.errorTarget);
      EXPECT_EQ(errors_.errors[0].code, c.errorCode);
      if (std::string(c.errorTarget) == "__system__") {
        // Errors taken from a reply name the request path under "filename", while the runner's own
        // errors use the target "agent".
        EXPECT_EQ(errors_.errors[0].details, (std::map<std::string, std::string>{{"filename", path}}));
      }
    } else {
      EXPECT_TRUE(errors_.errors.empty());
    }
    // Requests that are never answered are not told from one another;
    // a request the Agent closed on reached it over both transports.
    if (c.requests)
      EXPECT_EQ(RequestsTo(path), c.requests);
    else
      EXPECT_GE(RequestsTo(path), 4);
  }

  // One 401 makes a reconnect and a second send that succeeds.
  errors_.errors.clear();
  auto server = MakeServer();
  EXPECT_EQ(Run(*server, "GET", "/test/once"), std::vector<int>{0});
  EXPECT_TRUE(errors_.errors.empty());
  EXPECT_EQ(RequestsTo("/test/once"), 2);
}

TEST_F(MessageRunnerTest, TheRequestCarriesMethodPathAndBody) {
  ASSERT_GT(install_.Start(), 0);
  auto server = MakeServer();
  // Unscripted requests come back as 404 with what arrived; the callback gets 2400.
  EXPECT_EQ(Run(*server, "POST", "/install/g1", "{\"a\": 1}"), std::vector<int>{2400});
  // A 404 is final for a simple message: it is sent once and not retried.
  EXPECT_EQ(RequestsTo("/install/g1"), 1);
  EXPECT_NE(install_.Requests().find("POST /install/g1"), std::string::npos);
}

// A path that cannot be sent says nothing of the transports or the
// connection: the request fails at once, and the next one goes out as before.
TEST_F(MessageRunnerTest, ARefusedRequestFailsAloneWithoutSwitchingOrReconnecting) {
  Script("GET /after ok\n");
  ASSERT_GT(install_.Start(), 0);
  auto server = MakeServer();
  // The line break would end the request line early and turn the rest of the path into a header of
  // its own.
  const std::string refused = "/install/j\r\nX-Forged: 1";
  EXPECT_EQ(Run(*server, "GET", refused), std::vector<int>{2400});
  ASSERT_EQ(errors_.errors.size(), 1u);
  EXPECT_EQ(errors_.errors[0].target, "agent");
  EXPECT_EQ(errors_.errors[0].code, kErrorRequestRefused);
  EXPECT_EQ(errors_.errors[0].details.at("path"), refused);
  // A failed exchange would have toggled the transport; a refused request must leave it alone.
  EXPECT_EQ(server->GetTransportMode(), TRANSPORT_HTTP_FIRST);
  EXPECT_FALSE(log_.Has("Transport changed"));

  EXPECT_EQ(Run(*server, "GET", "/after"), std::vector<int>{0});
  // Comparing the whole list shows that both runs used one connection: a second handshake would
  // add another "/agent" line.
  EXPECT_EQ(install_.Requests(), "http GET /agent\nhttp GET /after\n") << "one handshake, and nothing refused sent";
}

TEST_F(MessageRunnerTest, AnAgentThatCannotStartIsReportedWithoutACallback) {
  install_.Tamper();
  auto server = MakeServer();
  // No callback result is expected, although Run also checks that the message ended in
  // MESSAGE_DONE.
  EXPECT_TRUE(Run(*server, "GET", "/game").empty());
  ASSERT_EQ(errors_.errors.size(), 1u);
  EXPECT_EQ(errors_.errors[0].target, "agent");
  EXPECT_EQ(errors_.errors[0].code, kErrorAgentNotStarted);
  EXPECT_EQ(errors_.errors[0].details.at("filename"), install_.Bundle());

  // With the bundle gone the path check in RunMessage fails, so the same launch failure is now
  // reported as missing instead of not started.
  fs::remove_all(install_.Bundle());
  errors_.errors.clear();
  auto again = MakeServer();
  EXPECT_TRUE(Run(*again, "GET", "/game").empty());
  ASSERT_EQ(errors_.errors.size(), 1u);
  EXPECT_EQ(errors_.errors[0].code, kErrorAgentMissing);
}

// A message whose reply handling throws fails, and the thread that runs it
// goes on.
TEST_F(MessageRunnerTest, AReplyThatThrowsFailsTheMessageOnly) {
  struct Throwing : SimpleMessage {
    using SimpleMessage::SimpleMessage;
    // Called in the MESSAGE_CHECK step, so the exception reaches the inner handler of RunMessage
    // after a good exchange.
    void HandleReply(int, ParsedData&) override { throw std::runtime_error("bad instructions"); }
  };
  Script("GET /game ok\n");
  ASSERT_GT(install_.Start(), 0);
  auto server = MakeServer();
  MessageRunner runner(*server, router_, stopping_);
  std::vector<int> results;
  Corvanta::Lock::RefPtr<BaseMessage> message(new Throwing("/game", "GET", "", [&](int r) { results.push_back(r); }));
  runner.RunMessage(message);
  // The single 2400 shows that the loop went on after the throw and carried the failed message to
  // its callback.
  EXPECT_EQ(results, std::vector<int>{2400});
  EXPECT_TRUE(log_.Has("Bad Agent reply for /game: bad instructions"));
}

TEST_F(MessageRunnerTest, ARunThatOutlastsItsTimeIsReportedAndEnds) {
  // Each exchange could wait ten seconds, and be retried six times.
  ExchangeLimits slow;
  slow.transferMs = 10000;
  SetExchangeLimits(slow);
  ASSERT_GT(install_.Start({"--http=stall", "--pipe=none"}), 0);
  auto server = MakeServer();
  MessageRunner runner(*server, router_, stopping_);
  RetryLimits limits;
  limits.firstBackoffMs = 1;
  limits.maxBackoffMs = 4;
  // The count of retries stays at its default, so the time limit is what should end this run.
  limits.runMs = 1500;
  runner.SetRetryLimits(limits);
  std::vector<int> results;
  Corvanta::Lock::RefPtr<BaseMessage> message(
      new SimpleMessage("/game", "GET", "", [&](int r) { results.push_back(r); }));
  std::atomic<bool> ended{false};
  std::thread thread([&] {
    runner.RunMessage(message);
    ended = true;
  });
  // Polls for about 20 seconds at least, well above the 1500 ms limit, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 2000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Read before the stop flag is set: stopping would end the run too and hide one that ignored its
  // limit.
  const bool endedInBound = ended;
  // Lets the thread be joined even when the run did not end by itself.
  stopping_ = true;
  thread.join();
  // Puts the default exchange limits back for the tests that follow, once the thread no longer
  // uses them.
  SetExchangeLimits(ExchangeLimits{});
  EXPECT_TRUE(endedInBound) << "the run went on past its bound";
  EXPECT_EQ(results, std::vector<int>{2400});
  ASSERT_EQ(errors_.errors.size(), 1u);
  EXPECT_EQ(errors_.errors[0].code, kErrorAgentNotAnswering);
  EXPECT_TRUE(log_.Has("Agent request to /game gave up after 1500 ms"));
}

TEST_F(MessageRunnerTest, StoppingEndsTheRunBetweenSteps) {
  auto server = MakeServer();
  // Set before the run, so the loop is not entered: the message keeps its first state, no callback
  // comes and the Agent, which was not even started, sees no request.
  stopping_ = true;
  std::vector<int> results;
  MessageRunner runner(*server, router_, stopping_);
  Corvanta::Lock::RefPtr<BaseMessage> message(
      new SimpleMessage("/game", "GET", "", [&](int r) { results.push_back(r); }));
  runner.RunMessage(message);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(message->state, MESSAGE_NEW);
  EXPECT_EQ(install_.Requests(), "");
}

}  // namespace
}  // namespace Agent
