// The life of requests on scripted connections: how many heads are pipelined
// on one connection, the request heads sent to a proxy, and what a sink's
// refusal does to the connection and the requests behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"
#include "qhl_dl2/testsupport/ScriptedFetcherFixture.h"

namespace qhl {
namespace {

using qhl::testing::RunUntil;

class RequestPipeline : public qhl::testing::ScriptedFetcherFixture {};

TEST_F(RequestPipeline, SmallRequestsArePipelinedWithinTheCountAndByteLimits) {
  struct Case {
    uint64_t size;
    uint32_t maxRequests, maxBytes;
    size_t heads;  // on the connection before the first response
  } cases[] = {
      // A connection takes one more while at most maxRequests are on it.
      {100, 3, 4096, 4},
      {100, 1, 4096, 2},
      {100, 0, 4096, 1},
      // ... and while at most maxBytes are still outstanding on it.
      {2000, 3, 4096, 3},
      {1000, 3, 1500, 2},
      {5000, 3, 4096, 1},
      {UINT64_MAX, 3, 4096, 1},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([&](HTTPFetcher::Parameters& p) {
      p.maxConnectionsPerHost = 1;
      p.pipelineMaxRequests = c.maxRequests;
      p.pipelineMaxBytes = c.maxBytes;
    });
    net_->holdConnects = true;
    for (uint64_t i = 0; i < 6; ++i) Start(8000, c.size == UINT64_MAX ? 0 : i * c.size, c.size);
    net_->Drain();
    net_->FinishConnects();
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u);
    EXPECT_EQ(CountHeads(net_->connections[0]->Sent()), c.heads) << c.size << " " << c.maxRequests << " " << c.maxBytes;
    // The responses to pipelined heads arrive in one piece; each is cut from
    // the bytes buffered behind the one before.
    ASSERT_TRUE(ServeUntilDone());
    EXPECT_EQ(net_->connections.size(), 1u);
    std::string resource = Resource();
    for (const auto& s : started_) {
      EXPECT_EQ(s.result, FETCH_OK);
      EXPECT_TRUE(s.sink.contiguous);
      uint64_t length = c.size == UINT64_MAX ? kResourceSize : c.size;
      EXPECT_TRUE(s.sink.bytes == resource.substr(s.sink.response.offset, length)) << s.sink.response.offset;
    }
  }
}

TEST_F(RequestPipeline, ABusyConnectionTakesTheNextRequestWhenItsAnswerEndsWithinARoundTrip) {
  // Far above pipelineMaxBytes, far below a round trip of the connection once measured.
  const uint64_t size = 80000;
  MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnectionsPerHost = 1; });
  Started& a = Start(8000, 0, size);
  Started& b = Start(8000, 10000, size);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 1u);
  auto& connection = *net_->connections[0];
  // Nothing is known of a new connection yet: the second request waits its turn.
  EXPECT_EQ(CountHeads(connection.Sent()), 1u);
  // The first answer takes 200 ms to come back and then arrives at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  AnswerNewHeads();
  net_->Drain();
  ASSERT_TRUE(a.done);
  EXPECT_EQ(a.result, FETCH_OK);
  ASSERT_EQ(CountHeads(connection.Sent()), 2u);
  // With the second answer still to come, a third request joins the connection at once.
  Started& c = Start(8000, 20000, size);
  net_->Drain();
  EXPECT_EQ(CountHeads(connection.Sent()), 3u);
  ASSERT_TRUE(ServeUntilDone());
  EXPECT_EQ(net_->connections.size(), 1u);
  for (const Started* s : {&a, &b, &c}) {
    EXPECT_EQ(s->result, FETCH_OK);
    EXPECT_TRUE(s->sink.bytes == Resource().substr(s->sink.response.offset, size)) << s->sink.response.offset;
  }
}

TEST_F(RequestPipeline, ProxyRequestsCarryTheAbsoluteTarget) {
  struct Case {
    uint32_t type, flags;
    const char* url;
    uint64_t offset, size;
    const char* head;
  } cases[] = {
      {FETCH_REQ_GET, FETCH_FLAG_PROXY, "http://origin.test:8080/dir/f.bin", 10, 20,
       "GET http://origin.test:8080/dir/f.bin HTTP/1.1\r\nHost: origin.test:8080\r\nRange: bytes=10-29\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {FETCH_REQ_SIZE, FETCH_FLAG_PROXY, "http://origin.test/f.bin", 0, UINT64_MAX,
       "HEAD http://origin.test/f.bin HTTP/1.1\r\nHost: origin.test\r\nConnection: keep-alive\r\n\r\n"},
      {FETCH_REQ_GET, FETCH_FLAG_PROXY | FETCH_FLAG_NO_CACHE, "http://origin.test/a", 0, 10,
       "GET http://origin.test/a?offset=0&size=10 HTTP/1.1\r\nHost: origin.test\r\nRange: bytes=0-9\r\n"
       "Connection: keep-alive\r\nCache-Control: max-age=0, no-cache\r\n\r\n"},
      // The same request without the proxy flag: origin form.
      {FETCH_REQ_GET, 0, "http://origin.test:8080/dir/f.bin", 10, 20,
       "GET /dir/f.bin HTTP/1.1\r\nHost: origin.test:8080\r\nRange: bytes=10-29\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher();
    Started& s = Start(3128, c.offset, c.size, 0, c.flags, c.url, c.type);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u);
    const auto& connection = *net_->connections[0];
    EXPECT_EQ(connection.Sent(), c.head);
    // The connection goes to the given (proxy) address; the name is the origin's.
    EXPECT_EQ(connection.RemoteAddress().port, 3128u);
    EXPECT_EQ(connection.HostName(), "origin.test");
    ASSERT_TRUE(ServeUntilDone());
    EXPECT_EQ(s.result, FETCH_OK) << c.url;
  }
}

TEST_F(RequestPipeline, ARefusingSinkKeepsTheConnectionForALittleRestAndRetiresItOtherwise) {
  auto chunked = [](const std::string& head) {
    std::string plain = RangeResponse(head);
    std::string body = plain.substr(plain.find("\r\n\r\n") + 4);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("a\r\n") + body + "\r\n0\r\n\r\n";
  };
  // Past a small object's whole answer the rest is not read past.
  const uint64_t large = 70000;
  struct Case {
    bool refuseBegin, refuseContent, chunkedFirst;
    uint64_t size;
    int contents;  // Content calls the refusing sink sees
    bool kept;     // the connection carries the request behind it
  } cases[] = {
      {true, false, false, 10, 0, true},     {false, true, false, 10, 1, true},
      {false, true, true, 10, 1, false},  // a chunked rest has no known length
      {true, false, false, large, 0, false}, {false, true, false, large, 1, false},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([](HTTPFetcher::Parameters& p) {
      p.maxConnectionsPerHost = 1;
      p.pipelineMaxBytes = 1 << 20;
    });
    Started& refusing = Start(8000, 0, c.size);
    refusing.sink.refuseBegin = c.refuseBegin;
    refusing.sink.refuseContent = c.refuseContent;
    Started& behind = Start(8000, 10, 10, 0, FETCH_FLAG_NO_CACHE);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u);
    ASSERT_EQ(CountHeads(net_->connections[0]->Sent()), 2u);
    bool first = true;
    ASSERT_TRUE(ServeUntilDone([&](const std::string& head) {
      bool chunk = first && c.chunkedFirst;
      first = false;
      return chunk ? chunked(head) : RangeResponse(head);
    }));
    SCOPED_TRACE(std::to_string(c.size) + (c.refuseBegin ? " refused at Begin" : " refused at Content"));
    EXPECT_EQ(refusing.result, FETCH_ERR_REJECTED);
    EXPECT_EQ(refusing.sink.ends, 1);
    EXPECT_EQ(refusing.sink.contents, c.contents);
    EXPECT_EQ(behind.result, FETCH_OK);
    EXPECT_TRUE(behind.sink.bytes == Resource().substr(10, 10));
    EXPECT_EQ(net_->connections[0]->Closed(), !c.kept);
    if (c.kept) {
      EXPECT_EQ(net_->connections.size(), 1u);
      EXPECT_EQ(behind.sink.issues, 1);
      continue;
    }
    // The request behind it was sent again on a new connection, with its
    // head built anew: one Issue per head, the no-cache pair once.
    ASSERT_EQ(net_->connections.size(), 2u);
    EXPECT_EQ(behind.sink.issues, 2);
    const std::string& again = net_->connections[1]->Sent();
    EXPECT_EQ(again.find("GET /res.bin?offset=10&size=10 HTTP/1.1\r\n"), 0u) << again;
  }
}

TEST_F(RequestPipeline, ASendLeftBehindOnARetiredConnectionDoesNotTouchTheNextOne) {
  MakeFetcher([](HTTPFetcher::Parameters& p) {
    p.maxConnectionsPerHost = 2;
    p.pipelineMaxRequests = 1;
  });
  net_->holdSends = true;
  Started& closing = Start(8000, 0, 10);
  Started& moved = Start(8000, 10, 10);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 1u);
  auto& first = *net_->connections[0];
  first.FinishSend();  // the first head; the second one's send stays in flight
  net_->Drain();
  ASSERT_TRUE(first.SendHeld());
  // A second, idle connection to the same host.
  Started& other = Start(8000, 20, 10);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 2u);
  auto& second = *net_->connections[1];
  second.FinishSend();
  net_->Drain();
  answered_[&first] = first.Sent().size();  // the first connection answers below
  AnswerNewHeads();
  net_->Drain();
  ASSERT_TRUE(other.done);
  // The first response retires its connection; the request whose send was
  // still in flight there moves to the idle one, and the retired
  // connection's cancelled send must not count as the new one's.
  first.Feed(
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\nContent-Length: 10\r\n"
      "Connection: close\r\n\r\n" +
      Resource().substr(0, 10));
  net_->Drain();
  ASSERT_TRUE(closing.done);
  EXPECT_EQ(closing.result, FETCH_OK);
  ASSERT_TRUE(second.SendHeld());
  second.FinishSend();
  net_->Drain();
  std::string heads = second.Sent();
  size_t secondHead = heads.find("\r\n\r\n") + 4;
  EXPECT_EQ(heads.find("GET /res.bin HTTP/1.1\r\nHost: origin.test\r\nRange: bytes=10-19\r\n", secondHead), secondHead)
      << heads;
  answered_[&first] = first.Sent().size();
  net_->holdSends = false;
  ASSERT_TRUE(ServeUntilDone());
  EXPECT_EQ(moved.result, FETCH_OK);
  EXPECT_TRUE(moved.sink.bytes == Resource().substr(10, 10));
}

TEST_F(RequestPipeline, CancellingAtEachPlaceOnAConnectionSparesTheOthers) {
  const uint64_t large = 70000;  // past a small object's whole answer
  struct Case {
    int cancelled;  // 0 receiving, 1 awaiting its response, 2 sending, 3 waiting to send
    uint64_t size;
    bool closedAtOnce;
    size_t connections;
  } cases[] = {
      // A little rest of a written request's answer is read past: the connection stays.
      {0, 10, false, 1},
      {1, 10, false, 1},
      {2, 10, false, 1},
      {3, 10, false, 1},
      // A large one closes it (being received) or retires it once the others are done.
      {0, large, true, 2},
      {1, large, false, 2},
      {2, large, false, 2},
      {3, large, false, 1},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([](HTTPFetcher::Parameters& p) {
      p.maxConnectionsPerHost = 1;
      p.pipelineMaxBytes = 1 << 20;
    });
    net_->holdSends = true;
    for (int i = 0; i < 4; ++i) Start(8000, 10 * i, c.size);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u);
    auto& first = *net_->connections[0];
    for (int i = 0; i < 2; ++i) {
      first.FinishSend();
      net_->Drain();
    }
    ASSERT_TRUE(first.SendHeld());
    ASSERT_EQ(CountHeads(first.Sent()), 2u);
    SCOPED_TRACE(std::to_string(c.cancelled) + " of size " + std::to_string(c.size));
    fetcher_->Cancel(started_[c.cancelled].id);
    net_->Drain();
    EXPECT_EQ(first.Closed(), c.closedAtOnce);
    net_->holdSends = false;
    // A closed connection's heads get no answers.
    if (first.Closed()) answered_[&first] = first.Sent().size();
    ASSERT_TRUE(ServeUntilDone());
    for (int i = 0; i < 4; ++i) {
      const Started& s = started_[i];
      EXPECT_EQ(s.sink.ends, 1);
      if (i == c.cancelled) {
        EXPECT_EQ(s.result, FETCH_CANCELED);
      } else {
        EXPECT_EQ(s.result, FETCH_OK) << i;
        EXPECT_TRUE(s.sink.bytes == Resource().substr(10 * i, c.size)) << i;
      }
    }
    EXPECT_EQ(net_->connections.size(), c.connections);
    // Cancelling an id that has ended changes nothing.
    EXPECT_EQ(fetcher_->Cancel(started_[c.cancelled].id), FETCH_OK);
    net_->Drain();
    EXPECT_EQ(started_[c.cancelled].sink.ends, 1);
  }
}

TEST_F(RequestPipeline, NameLookupsRunOneAtATime) {
  for (bool cancelFirst : {false, true}) {
    Restart();
    net_->scriptLookups = true;
    MakeFetcher();
    auto& resolver = net_->Resolver();
    Started& first = Start(0, 0, 10, 0, 0, "http://a.test/x");
    Started& second = Start(0, 10, 10, 0, 0, "http://b.test:8443/y");
    net_->Drain();
    ASSERT_EQ(resolver.lookups.size(), 1u);
    EXPECT_EQ(resolver.lookups[0].request.host, "a.test");
    EXPECT_EQ(resolver.lookups[0].request.service, "http");
    if (cancelFirst) {
      fetcher_->Cancel(first.id);
      net_->Drain();
      EXPECT_EQ(first.result, FETCH_CANCELED);
    } else {
      resolver.Finish(0, qhl::testing::Loopback4(8001));
      net_->Drain();
    }
    // The second lookup starts once the first has left the list.
    ASSERT_EQ(resolver.lookups.size(), 2u) << cancelFirst;
    EXPECT_EQ(resolver.lookups[1].request.host, "b.test");
    EXPECT_EQ(resolver.lookups[1].request.service, "8443");
    // A late answer for a cancelled fetch does nothing.
    resolver.Finish(0, qhl::testing::Loopback4(8001));
    resolver.Finish(1, qhl::testing::Loopback4(8002));
    net_->Drain();
    ASSERT_TRUE(ServeUntilDone());
    EXPECT_EQ(first.result, cancelFirst ? FETCH_CANCELED : FETCH_OK);
    EXPECT_EQ(first.sink.ends, 1);
    EXPECT_EQ(second.result, FETCH_OK);
    EXPECT_EQ(resolver.lookups.size(), 2u) << "each fetch is looked up once";
    EXPECT_EQ(net_->connections.back()->RemoteAddress().port, 8002u);
  }
}

TEST_F(RequestPipeline, ResponsesWithoutABodyLeaveTheConnectionInStep) {
  struct Case {
    uint32_t type;
    const char* response;
    int contents;   // Content calls, each of length 0
    uint64_t size;  // the response's size as Begin saw it
  } cases[] = {
      {FETCH_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, 0},
      {FETCH_REQ_SIZE, "HTTP/1.1 204 No Content\r\n\r\n", 0, 0},
      {FETCH_REQ_SIZE, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 0, 500},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnectionsPerHost = 1; });
    Started& empty = Start(8000, 0, UINT64_MAX, 0, 0, "http://origin.test/res.bin", c.type);
    Started& next = Start(8000, 10, 10);
    bool first = true;
    ASSERT_TRUE(ServeUntilDone([&](const std::string& head) {
      bool mine = first;
      first = false;
      return mine ? std::string(c.response) : RangeResponse(head);
    })) << c.response;
    EXPECT_EQ(empty.result, FETCH_OK) << c.response;
    EXPECT_EQ(empty.sink.begins, 1);
    EXPECT_EQ(empty.sink.response.size, c.size) << c.response;
    EXPECT_EQ(empty.sink.contents, c.contents) << c.response;
    EXPECT_TRUE(empty.sink.bytes.empty());
    // The next response on the same connection is read from its own start.
    EXPECT_EQ(next.result, FETCH_OK) << c.response;
    EXPECT_TRUE(next.sink.bytes == Resource().substr(10, 10)) << c.response;
    EXPECT_EQ(net_->connections.size(), 1u) << c.response;
  }
}

TEST_F(RequestPipeline, TheResponseBehindAnErrorOrRedirectIsReadOnTheSameConnection) {
  struct Case {
    const char* response;  // to the first of two pipelined requests
    FetchError first;
    bool redirected;
    size_t connections;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!", FETCH_ERR_NOT_FOUND, false, 1},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", FETCH_ERR_NOT_FOUND, false, 1},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\nno", FETCH_ERR_SERVER, false, 1},
      {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n", FETCH_ERR_ACCESS_DENIED,
       false, 1},
      {"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n", FETCH_ERR_PROTOCOL, false, 1},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nabc", FETCH_ERR_PROTOCOL, false, 1},
      {"HTTP/1.1 302 Found\r\nLocation: http://other.test/res.bin\r\nContent-Length: 3\r\n\r\nabc", FETCH_OK, true, 2},
      // HTTP/1.0 keeps the connection only when asked to.
      {"HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\nContent-Length: 10\r\n"
       "Connection: Keep-Alive\r\n\r\n0123456789",
       FETCH_OK, false, 1},
      {"HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\nContent-Length: 10\r\n\r\n0123456789",
       FETCH_OK, false, 2},
      // A close decision moves the request behind to a new connection.
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\nContent-Length: 10\r\n"
       "Connection: CLOSE\r\n\r\n0123456789",
       FETCH_OK, false, 2},
  };
  for (const auto& c : cases) {
    Restart();
    net_->scriptLookups = true;
    MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnectionsPerHost = 1; });
    crv::log::testing::CapturingSink log;
    Started& first = Start(8000, 0, 10);
    Started& behind = Start(8000, 10, 10);
    net_->Drain();
    auto& connection = *net_->connections[0];
    ASSERT_EQ(CountHeads(connection.Sent()), 2u);
    // Both responses in one piece: the second waits in the buffer while the
    // first is judged.
    std::string second = connection.Sent().substr(connection.Sent().find("\r\n\r\n") + 4);
    connection.Feed(c.response + RangeResponse(second));
    answered_[&connection] = connection.Sent().size();
    net_->Drain();
    if (c.redirected) {
      ASSERT_EQ(net_->Resolver().lookups.size(), 1u);
      EXPECT_EQ(net_->Resolver().lookups[0].request.host, "other.test");
      net_->Resolver().Finish(0, qhl::testing::Loopback4(8100));
    }
    ASSERT_TRUE(ServeUntilDone()) << c.response;
    EXPECT_EQ(first.result, c.first) << c.response;
    EXPECT_EQ(first.sink.ends, 1);
    EXPECT_EQ(first.sink.begins, c.first == FETCH_OK ? 1 : 0) << c.response;
    if (c.first == FETCH_OK) {
      EXPECT_TRUE(first.sink.bytes == (c.redirected ? Resource().substr(0, 10) : "0123456789")) << c.response;
    }
    EXPECT_EQ(behind.result, FETCH_OK) << c.response;
    EXPECT_TRUE(behind.sink.bytes == Resource().substr(10, 10)) << c.response;
    EXPECT_EQ(net_->connections.size(), c.connections) << c.response;
    // 404 and 416 are reported as truncation, with what was asked of whom.
    std::string truncated = "|error=truncated|status=" + std::string(c.response + 9, 3) +
                            "|addr=127.0.0.1:8000|host=origin.test|path=res.bin";
    bool reported = false;
    for (const auto& text : log.Texts()) reported = reported || text.find(truncated) != std::string::npos;
    EXPECT_EQ(reported, c.first == FETCH_ERR_NOT_FOUND) << c.response;
    if (c.redirected) {
      EXPECT_EQ(net_->connections.back()->RemoteAddress().port, 8100u);
    }
  }
}

TEST_F(RequestPipeline, ConnectionFailuresMapToFetchErrorsAndSpareTheRequestBehind) {
  enum Phase { kSend, kHeader, kBody };
  struct Mapping {
    NetworkError network;
    FetchError fetch;
  } mappings[] = {
      {NET_ERR_CONNECTION_RESET, FETCH_ERR_NETWORK},
      {NET_ERR_NOT_CONNECTED, FETCH_ERR_NETWORK},
      {NET_ERR_PROTOCOL, FETCH_ERR_PROTOCOL},
      {NET_ERR_FAILURE, FETCH_ERR_FAILURE},
  };
  for (Phase phase : {kSend, kHeader, kBody}) {
    for (const auto& m : mappings) {
      Restart();
      MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnectionsPerHost = 1; });
      net_->holdSends = phase == kSend;
      Started& failing = Start(8000, 0, 10);
      Started& behind = Start(8000, 10, 10);
      net_->Drain();
      auto& connection = *net_->connections[0];
      if (phase == kSend) {
        connection.FinishSend(m.network);
      } else {
        if (phase == kBody) connection.Feed(RangeResponse(connection.Sent()).substr(0, 90));
        connection.FailReceive(m.network);
      }
      net_->Drain();
      ASSERT_TRUE(failing.done) << phase << " " << NetworkErrorToString(m.network);
      EXPECT_EQ(failing.result, m.fetch) << phase << " " << NetworkErrorToString(m.network);
      EXPECT_EQ(failing.sink.begins, phase == kBody ? 1 : 0);
      EXPECT_TRUE(connection.Closed());
      answered_[&connection] = connection.Sent().size();
      net_->holdSends = false;
      ASSERT_TRUE(ServeUntilDone());
      EXPECT_EQ(behind.result, FETCH_OK) << phase << " " << NetworkErrorToString(m.network);
      EXPECT_EQ(net_->connections.size(), 2u);
    }
  }
}

TEST_F(RequestPipeline, AServerEndingTheStreamMidBodyFailsOnlyThatFetch) {
  MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnectionsPerHost = 1; });
  Started& cut = Start(8000, 0, 10);
  Started& behind = Start(8000, 10, 10);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 1u);
  auto& first = *net_->connections[0];
  ASSERT_EQ(CountHeads(first.Sent()), 2u);
  first.Feed("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nmiss");
  first.End();
  ASSERT_TRUE(RunUntil(*net_, [&] { return cut.done; }));
  // The status had set its own error; the broken stream replaces it.
  EXPECT_EQ(cut.result, FETCH_ERR_NETWORK);
  answered_[&first] = first.Sent().size();
  ASSERT_TRUE(ServeUntilDone());
  EXPECT_EQ(behind.result, FETCH_OK);
  EXPECT_EQ(net_->connections.size(), 2u);
}

}  // namespace

// Reaches the engine of a fetcher.
class HTTPFetcherTestPeer {
 public:
  static HTTPFetcherImpl& Engine(HTTPFetcher& fetcher) { return *fetcher.impl_; }
};

namespace {

TEST_F(RequestPipeline, FrequentActionsComeFromTheirOwnCachesAndGoBack) {
  MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnectionsPerHost = 1; });
  // One at a time, so that every kind of action runs again and again; bodies
  // longer than the header piece need receives of their own.
  for (uint64_t i = 0; i < 5; ++i) {
    Start(8000, i * 10000, 10000);
    ASSERT_TRUE(ServeUntilDone());
  }
  for (const auto& s : started_) EXPECT_EQ(s.result, FETCH_OK);
  EXPECT_EQ(net_->connections.size(), 1u);
  HTTPFetcherImpl& engine = HTTPFetcherTestPeer::Engine(*fetcher_);
  struct Kind {
    const char* name;
    size_t blockSize;
    uint32_t inUse;
  } kinds[] = {
      {"fetch", engine.fetchActions.List()->BlockSize(), engine.fetchActions.List()->InUse()},
      {"notification", engine.notificationActions.List()->BlockSize(), engine.notificationActions.List()->InUse()},
      {"header receive", engine.headerReceiveActions.List()->BlockSize(), engine.headerReceiveActions.List()->InUse()},
      {"data receive", engine.dataReceiveActions.List()->BlockSize(), engine.dataReceiveActions.List()->InUse()},
      {"send", engine.sendActions.List()->BlockSize(), engine.sendActions.List()->InUse()},
  };
  for (const Kind& k : kinds) {
    EXPECT_NE(k.blockSize, 0u) << k.name << " actions did not use their cache";
    EXPECT_EQ(k.inUse, 0u) << k.name << " blocks were not given back";
  }
}

}  // namespace
}  // namespace qhl
