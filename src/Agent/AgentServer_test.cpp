/*
 * Drives an AgentServer against test Agents that run as processes of their own, and checks what
 * the client sends, what it makes of the answers and how it ends. Most tests follow one path:
 * start an Agent through the fixture's install, make a server in a chosen transport mode, let
 * PrepareRequest connect and fill the request, send it, then compare the reply with the Agent's
 * own record of requests. Two tests work below that level, one on the bytes of a pipe message and
 * one on raw pipe replies from a server thread in this process. Exchange limits are shared by the
 * whole process, so the fixture resets them around its tests.
 */
#include "src/Agent/AgentServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/lock/RefPtr.h"
#include "base/pipe/NamedPipe.h"
#include "base/process/ProcessQueries.h"
#include "base/thread/Thread.h"
#include "src/Agent/AgentLaunchException.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/AgentRun.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/StrangerServer.h"
#include "src/json/Lookup.h"

namespace Agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentInstall;

// Built from the byte range and not from a C string, so a terminator left in the body would show
// up in a comparison.
std::string Body(const AgentResponse& response) { return std::string(response.body.begin(), response.body.end()); }

class AgentServerTest : public ::testing::Test {
 protected:
  // The limits are set by a free function and belong to no server, so a value left by one test
  // would carry over into the next. Resetting on both sides also covers tests outside this
  // fixture.
  void SetUp() override { SetExchangeLimits(ExchangeLimits{}); }
  void TearDown() override { SetExchangeLimits(ExchangeLimits{}); }

  Corvanta::Lock::RefPtr<AgentServer> MakeServer(int32_t mode = TRANSPORT_HTTP_FIRST) {
    return testing::QuickServer(install_, mode);
  }

  // A request after the handshake, its reply parsed.
  int Exchange(AgentServer& server, const std::string& method, const std::string& path, const std::string& body,
               AgentResponse& response, ParsedData* document = nullptr) {
    AgentRequest request;
    // Comes first because it connects when needed, and so may throw, and because it fills host,
    // port, headers and pipe names. Method, path and body are the caller's part and are set
    // afterwards.
    server.PrepareRequest(request);
    request.method = method;
    request.path = path;
    // The request borrows these bytes and does not own them. The string must outlive Send, which
    // holds here because the caller's argument lives until Exchange returns.
    request.body = reinterpret_cast<const uint8_t*>(body.data());
    request.bodyLength = body.size();
    response.Clear();
    int result = server.Send(request, response);
    // The parse result is dropped, so a reply that does not parse shows up as missing fields in
    // the caller. A test that cares about the result calls ParseReply itself.
    if (document) AgentServer::ParseReply(response, *document);
    return result;
  }

  AgentInstall install_;
  testing::LogLines log_;
};

TEST_F(AgentServerTest, ConnectTakesTheIdentityAndDisconnectSaysGoodbye) {
  pid_t pid = install_.Start({"--token=feedfacefeedfacefeedfacefeedface", "--session=s9", "--version=2.0"});
  ASSERT_GT(pid, 0);
  auto server = MakeServer();
  server->Connect();
  EXPECT_EQ(server->GetPort(), install_.Port());
  EXPECT_EQ(server->GetToken(), "feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(server->GetPid(), pid);
  EXPECT_EQ(server->GetSession(), "s9");
  EXPECT_EQ(server->GetVersion(), "2.0");

  AgentRequest request;
  // The server is connected already, so this makes no second handshake: the record checked below
  // holds a single GET before the DELETE.
  server->PrepareRequest(request);
  EXPECT_EQ(request.host, "127.0.0.1");
  EXPECT_EQ(request.headers.at("Authorization"), "feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(request.headers.at("pid"), std::to_string(Corvanta::Process::GetProcessId()));
  EXPECT_EQ(request.primaryPipeName, install_.Bundle() + "." + std::to_string(install_.Port()) + ".pipe");
  EXPECT_EQ(request.fallbackPipeName, install_.Bundle() + ".pipe");

  server->Disconnect();
  EXPECT_EQ(install_.Requests(), "http GET /agent\nhttp DELETE /agent\n");
  // Stopped for good: a later connect makes one try and launches nothing.
  install_.Stop(pid);
  EXPECT_THROW(server->Reconnect(), AgentLaunchException);
  // The record still equals the arguments given to Start. A launch by the client would have passed
  // an argument beginning with --locale= instead.
  EXPECT_EQ(install_.LaunchRecord(), "--token=feedfacefeedfacefeedfacefeedface\n--session=s9\n--version=2.0\n");
}

// The goodbye runs as the program quits: an Agent that takes the request and
// never answers holds it up for a moment, not for the exchange limit.
TEST_F(AgentServerTest, TheGoodbyeToAnAgentThatDoesNotAnswerIsShort) {
  pid_t pid = install_.Start();
  ASSERT_GT(pid, 0);
  auto server = MakeServer();
  server->Connect();
  // A stopped process keeps its listening socket, and the kernel still completes connections to
  // it. The goodbye therefore gets connected and then waits for an answer that does not come,
  // which a killed Agent would not bring about.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  server->Disconnect();
  // Taken before the Agent is resumed and stopped, so the cleanup does not count towards the
  // bound.
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(pid, SIGCONT);
  install_.Stop(pid);
  // With the default transferMs of 60000 a goodbye under the general limit could hang for a
  // minute, far beyond these 5 seconds.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(ExchangeLimits{}.transferMs, 30000u) << "the bound is the goodbye's own, not a shorter limit for all";
}

TEST_F(AgentServerTest, BothTransportsDeliverTheSameRequest) {
  ASSERT_GT(install_.Start(), 0);
  // Both modes name a single transport, so a failure on one cannot be hidden by a fallback to the
  // other.
  for (int32_t mode : {TRANSPORT_HTTP, TRANSPORT_PIPE}) {
    SCOPED_TRACE(mode);
    auto server = MakeServer(mode);
    AgentResponse response;
    ParsedData reply;
    EXPECT_EQ(Exchange(*server, "POST", "/nothing", "{\"uid\":\"quillhaven\"}", response, &reply), kSendDelivered);
    // Delivered means that an answer came back, whatever its status. The 404 is the Agent's own
    // answer to an unknown path, and its body echoes the request, which the lines below compare.
    EXPECT_EQ(response.status, 404);
    std::string method, path, body;
    json::GetString(reply.Object(), "method", method);
    json::GetString(reply.Object(), "path", path);
    json::GetString(reply.Object(), "body", body);
    EXPECT_EQ(method + " " + path + " " + body, "POST /nothing {\"uid\":\"quillhaven\"}");
  }
}

TEST_F(AgentServerTest, AWrongTokenIsRefusedOnBothTransports) {
  ASSERT_GT(install_.Start(), 0);
  for (int32_t mode : {TRANSPORT_HTTP, TRANSPORT_PIPE}) {
    auto server = MakeServer(mode);
    AgentRequest request;
    server->PrepareRequest(request);
    request.method = "GET";
    request.path = "/game/quillhaven";
    // Must follow PrepareRequest, which puts the real token in this header.
    request.headers["Authorization"] = "not-the-token";
    AgentResponse response;
    EXPECT_EQ(server->Send(request, response), kSendDelivered);
    EXPECT_EQ(response.status, 401);
  }
}

TEST_F(AgentServerTest, AMissingTokenIsSentAsThePlaceholder) {
  ASSERT_GT(install_.Start({"--no-token"}), 0);
  auto server = MakeServer();
  // A reply without a token does not fail the handshake. The lack shows later, as a 401 on an
  // ordinary request.
  server->Connect();
  EXPECT_EQ(server->GetToken(), std::string(32, '0'));
  AgentResponse response;
  EXPECT_EQ(Exchange(*server, "GET", "/x", "", response), kSendDelivered);
  EXPECT_EQ(response.status, 401);
}

TEST_F(AgentServerTest, RequestsGoOverThePipeWhenHttpFails) {
  // The HTTP side answers the handshake and resets everything else.
  ASSERT_GT(install_.Start({"--http=handshake-only"}), 0);
  auto server = MakeServer(TRANSPORT_HTTP_FIRST);
  AgentResponse response;
  EXPECT_EQ(Exchange(*server, "GET", "/x", "", response), kSendDelivered);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(server->GetTransportMode(), TRANSPORT_HTTP_FIRST) << "a delivered exchange switches nothing";
  // The handshake went over HTTP and the request over the pipe; the HTTP attempt that was reset
  // leaves no line of its own.
  EXPECT_EQ(install_.Requests(), "http GET /agent\npipe GET /x\n");

  // The counterpart to the case above: with the same Agent but no pipe to turn to, the same
  // request fails, so HTTP really was broken for it.
  auto httpOnly = MakeServer(TRANSPORT_HTTP);
  EXPECT_EQ(Exchange(*httpOnly, "GET", "/x", "", response), kSendFailed);
}

TEST_F(AgentServerTest, TheFallbackPipeServesWhenThePrimaryIsMissing) {
  ASSERT_GT(install_.Start({"--pipe=fallback"}), 0);
  auto server = MakeServer(TRANSPORT_PIPE);
  AgentResponse response;
  EXPECT_EQ(Exchange(*server, "GET", "/x", "", response), kSendDelivered);
  EXPECT_EQ(response.status, 404);
}

TEST_F(AgentServerTest, TogglingAlternatesBetweenPipeAndHttp) {
  auto server = MakeServer(TRANSPORT_HTTP_FIRST);
  // Needs no Agent and no connection. Leaving a mode with a fallback leads to a single transport:
  // HTTP first becomes pipe, and the next toggle gives plain HTTP, not HTTP first again.
  server->ToggleTransport();
  EXPECT_EQ(server->GetTransportMode(), TRANSPORT_PIPE);
  EXPECT_TRUE(log_.Has("Transport changed to NAMEDPIPE"));
  server->ToggleTransport();
  EXPECT_EQ(server->GetTransportMode(), TRANSPORT_HTTP);
  EXPECT_TRUE(log_.Has("Transport changed to CURL"));
}

TEST_F(AgentServerTest, ReconnectFindsARestartedAgent) {
  pid_t first = install_.Start({"--token=11111111111111111111111111111111"});
  ASSERT_GT(first, 0);
  auto server = MakeServer(TRANSPORT_HTTP);
  server->Connect();
  install_.Stop(first);
  pid_t second = install_.Start({"--token=22222222222222222222222222222222"});
  ASSERT_GT(second, 0);

  AgentResponse response;
  EXPECT_EQ(Exchange(*server, "GET", "/x", "", response), kSendFailed) << "the old port is gone";
  // Send does not look for a new Agent by itself, so the caller has to reconnect.
  // AsyncStatusCheck::QueryAgent tries the last good port first and then the one in the port file,
  // which is how an Agent on a new port is found.
  server->Reconnect();
  EXPECT_EQ(server->GetPid(), second);
  EXPECT_EQ(server->GetToken(), "22222222222222222222222222222222");
  EXPECT_EQ(Exchange(*server, "GET", "/x", "", response), kSendDelivered);
  EXPECT_EQ(response.status, 404);
}

TEST_F(AgentServerTest, ConnectFailureThrowsWithThePath) {
  fs::remove_all(install_.Bundle());
  auto server = MakeServer();
  try {
    server->Connect();
    FAIL() << "no exception";
  } catch (const AgentLaunchException& e) {
    EXPECT_EQ(std::string(e.what()), install_.Bundle());
  }
  EXPECT_EQ(server->GetPort(), 0);
  EXPECT_EQ(server->GetToken(), std::string(32, '0'));
  EXPECT_TRUE(log_.Has("Agent launch exception, path='" + install_.Bundle() + "' error=2111"));
  server->Disconnect();  // never connected: sends nothing, throws nothing
}

TEST_F(AgentServerTest, MalformedAndOversizedReplies) {
  // The parsed column counts just for delivered replies; in the two oversized rows its value is
  // not looked at.
  struct Case {
    const char* reply;
    int32_t mode;
    int sent;
    bool parsed;
  };
  const Case cases[] = {
      {"--reply=malformed", TRANSPORT_HTTP, kSendDelivered, false},
      {"--reply=malformed", TRANSPORT_PIPE, kSendDelivered, false},
      {"--reply=oversized", TRANSPORT_HTTP, kSendFailed, true},
      {"--reply=oversized", TRANSPORT_PIPE, kSendFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " over " + (c.mode == TRANSPORT_HTTP ? "HTTP" : "the pipe"));
    // The kind of reply is a start argument, so each case needs an Agent of its own, stopped again
    // at the end of the round.
    pid_t pid = install_.Start({c.reply});
    ASSERT_GT(pid, 0);
    auto server = MakeServer(c.mode);
    AgentResponse response;
    ParsedData document;
    EXPECT_EQ(Exchange(*server, "GET", "/x", "", response), c.sent);
    if (c.sent == kSendDelivered) {
      EXPECT_EQ(AgentServer::ParseReply(response, document), c.parsed);
    }
    // Holds for the failed exchanges too: whatever was kept of an oversized reply stays within
    // maxReply, 16 << 20 or 16777216 bytes by default.
    EXPECT_LE(response.body.size(), ExchangeLimits{}.maxReply);
    install_.Stop(pid);
  }
}

TEST(PipePayload, FramesMethodPathHeadersAndBody) {
  AgentRequest request;
  request.method = "POST";
  request.path = "/install";
  request.headers["pid"] = "42";
  request.headers["Authorization"] = "t";
  const std::string body = "{\"uid\":\"client1\"}";  // 17 bytes
  ASSERT_EQ(body.size(), 17u);
  request.body = reinterpret_cast<const uint8_t*>(body.data());
  request.bodyLength = body.size();
  // The message holds NUL bytes, so the expected text below is built with an explicit length of
  // 38; without it the string would end after POST.
  const std::string payload = BuildPipePayload(request);
  // Upper case sorts first, so Authorization comes before pid.
  EXPECT_EQ(payload, std::string("POST\0/install\0Authorization:t\npid:42\n\0", 38) + body + std::string(1, '\0'));
  // The terms are POST, /install, the Authorization line, the pid line, the body and the four
  // NULs, 56 bytes in all. That matches the 38 bytes up to the body, plus 17 and the last NUL.
  EXPECT_EQ(payload.size(), 4 + 8 + 16 + 7 + 17 + 4u);
}

// A loopback port where nothing may arrive.
class Bystander {
 public:
  Bystander() {
    // Non-blocking, so that accept in Reached returns at once when nobody has connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, so the kernel picks a free one and getsockname reads it
    // back. If a step fails, port_ stays 0, which the test checks for.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~Bystander() { ::close(fd_); }
  int Port() const { return port_; }
  // The kernel queues a finished connection before accept is called, so one made earlier is still
  // found here. A call takes one connection off the queue.
  bool Reached() const {
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A path from a reply goes to the Agent exactly as the Agent wrote it, on
// either transport, or not at all.
TEST_F(AgentServerTest, PathsFromRepliesGoOutByteForByteOnTheAgentsHostAndPort) {
  ASSERT_GT(install_.Start(), 0);
  Bystander other;
  ASSERT_GT(other.Port(), 0);
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.Port()) + "/x";
  const std::string longPath = "/game/" + std::string(612, 'a');
  struct Case {
    std::string path;
    bool sent;  // else refused, and nothing arrives
  };
  const Case cases[] = {
      {"/@" + elsewhere, true},
      {"@" + elsewhere, false},
      {"//" + elsewhere, false},
      {"http://" + elsewhere, false},
      {"", false},
      // Longer than any fixed buffer: it arrives whole.
      {longPath, true},
      {"/game/g1?a=1&b=/c", true},
      // Escapes and dot segments are the Agent's to read, not ours to resolve.
      {"/game/a%2Fb", true},
      {"/game/a%00b", true},
      {"/game/a/../b", true},
      // What would end the path early or start a line of its own.
      {std::string("/game/a") + '\0' + "Authorization:forged\n", false},
      {"/game/a\r\nX-Forged: 1", false},
      {"/game/a\nAuthorization:forged", false},
      {"/game/a b", false},
      {"/game/a\tb", false},
  };
  for (int32_t mode : {TRANSPORT_HTTP, TRANSPORT_PIPE}) {
    const std::string via = mode == TRANSPORT_HTTP ? "http" : "pipe";
    auto server = MakeServer(mode);
    server->Connect();
    for (const Case& c : cases) {
      SCOPED_TRACE(via + " " + ::testing::PrintToString(c.path));
      // The Agent's record grows over the cases, so its length before the exchange marks where
      // this case's lines begin.
      const std::string before = install_.Requests();
      AgentResponse response;
      EXPECT_EQ(Exchange(*server, "GET", c.path, "", response), c.sent ? kSendDelivered : kSendRefused);
      const std::string seen = install_.Requests().substr(before.size());
      EXPECT_EQ(seen, c.sent ? via + " GET " + c.path + "\n" : "");
      EXPECT_FALSE(other.Reached()) << "the request went to another port";
    }
    EXPECT_EQ(server->GetTransportMode(), mode) << "a refusal is no failed transport";
  }
  // The CR and LF appear in the log as the visible characters \r and \n, so a refused path cannot
  // start a log line of its own.
  EXPECT_TRUE(log_.Has("Refusing an Agent request to '/game/a\\r\\nX-Forged: 1'"));
}

TEST_F(AgentServerTest, APortTakenOverByAnotherUserGetsNothing) {
  if (!testing::StrangerServer::Available()) GTEST_SKIP() << "running a server as another user takes root";
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    const pid_t pid = install_.Start({"--token=feedfacefeedfacefeedfacefeedface"});
    ASSERT_GT(pid, 0);
    auto server = MakeServer(TRANSPORT_HTTP);
    // The handshake has to happen while the real Agent holds the port. The exchange below then
    // reuses the known port and token and meets the stranger without a new handshake.
    server->Connect();
    const int port = server->GetPort();
    // The Agent leaves its port, and another user's server takes it.
    install_.Stop(pid);
    testing::StrangerServer stranger("http", std::to_string(port));
    ASSERT_TRUE(stranger.Ready());
    AgentResponse response;
    EXPECT_EQ(Exchange(*server, method, "/game/quillhaven", "{\"secret\":1}", response), kSendFailed);
    EXPECT_EQ(response.status, 0);
    // Empty means that not even the headers went out, and they would have carried the token.
    EXPECT_EQ(stranger.Received(), "") << "the request reached the other user";
    EXPECT_TRUE(log_.Has("Agent port " + std::to_string(port) + " is held by user 65534"));
  }
}

// A pipe that answers every request with the same raw reply.
class FixedReplyPipe : public Corvanta::NamedPipe::Dispatcher {
 public:
  FixedReplyPipe(std::string name, std::string reply) : name_(std::move(name)), reply_(std::move(reply)) {}
  void OnData(const uint8_t*, size_t, bool) override {}
  // The text handed out here is what the pipe sends back as its reply, despite the name.
  void GetNextRequest(std::string* text) override { *text = reply_; }
  bool KeepRunning() override { return running; }
  const char* GetPipeName() override { return name_.c_str(); }
  void OnError(const char*, const char*, int) override {}
  // Written by the test's thread while the server thread asks KeepRunning, hence atomic.
  std::atomic<bool> running{true};

 private:
  std::string name_, reply_;
};

TEST(PipeReplies, StatusWordThenBodyWithoutItsTerminator) {
  char pattern[] = "/tmp/qh-pipe-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  struct Case {
    std::string reply;
    int result;
    int32_t status;
    std::string body;
  };
  // The status travels as the four raw bytes of an int32_t in the machine's own byte order, not as
  // digits.
  auto status = [](int32_t s) { return std::string(reinterpret_cast<const char*>(&s), 4); };
  // One NUL at the end of a body is dropped, and a body without one is kept whole. The two bytes
  // of "ab" are too short for a status word, so that exchange fails and the status stays 0.
  const Case cases[] = {
      {status(200), 0, 200, ""},
      {status(200) + "{}" + std::string(1, '\0'), 0, 200, "{}"},
      {status(401) + "{\"a\":1}", 0, 401, "{\"a\":1}"},
      {"ab", -1, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // A new name for each case, so that a socket left by the previous one cannot answer.
    const std::string name = folder + "/p" + std::to_string(n++);
    FixedReplyPipe pipe(name, c.reply);
    Corvanta::Thread::Object* thread = nullptr;
    ASSERT_TRUE(Corvanta::NamedPipe::StartServer(&pipe, &thread));
    AgentRequest request;
    request.method = "GET";
    request.path = "/agent";
    request.primaryPipeName = folder + "/missing";  // refused: the fallback takes over
    request.fallbackPipeName = name;
    AgentResponse response;
    // The server may still be binding; a refused connection is retried.
    int result = -1;
    for (int i = 0; i < 100 && (result = SendNamedPipe(request, response)) != c.result; ++i) {
      // Back to the primary name, so each try again goes from the missing pipe to the fallback.
      // With 100 tries and 10 ms pauses the loop sleeps for about a second at most.
      request.pipeSelector = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(Body(response), c.body);
    // The server thread uses the pipe object and the name inside it, so it must be told to end and
    // be waited for before the object goes out of scope.
    pipe.running = false;
    Corvanta::Thread::Wait(thread);
    Corvanta::Thread::Release(thread);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace Agent
