// Responses that are well formed as HTTP but are not the range that was asked
// for, and bodies that arrive in pieces that end exactly where a range does.

#include <gtest/gtest.h>

#include <string>

#include "qhl_dl2/testsupport/ScriptedFetcherFixture.h"

namespace qhl {
namespace {

class FetcherResponseChecks : public qhl::testing::ScriptedFetcherFixture {};

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST_F(FetcherResponseChecks, AChunkedRangeWaitsForItsLastChunkAfterItsLastByte) {
  const std::string resource = Resource();
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/100000\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Each case: the pieces fed before the terminating chunk, one Drain apart.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"one chunk with its head", {head + Chunk(resource.substr(100, 100))}},
      {"head, then the chunk", {head, Chunk(resource.substr(100, 100))}},
      {"two chunks apart", {head + Chunk(resource.substr(100, 60)), Chunk(resource.substr(160, 40))}},
      {"data before its line end", {head + "64\r\n" + resource.substr(100, 100), "\r\n"}},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher();
    Started& s = Start(8000, 100, 100);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u);
    for (const auto& piece : c.pieces) {
      net_->connections[0]->Feed(piece);
      net_->Drain();
    }
    // Every byte of the range is in, the body is not: the fetch waits.
    EXPECT_FALSE(s.done) << c.name;
    EXPECT_TRUE(net_->connections[0]->ReceivePending()) << c.name;
    net_->connections[0]->Feed("0\r\n\r\n");
    net_->Drain();
    ASSERT_TRUE(s.done) << c.name;
    EXPECT_EQ(s.result, FETCH_OK) << c.name;
    EXPECT_TRUE(s.sink.bytes == resource.substr(100, 100)) << c.name;
  }
}

TEST_F(FetcherResponseChecks, AnswersThatAreNotTheRangeAskedForAreProtocolErrors) {
  const std::string resource = Resource();
  const std::string range = resource.substr(100, 100);
  struct Case {
    const char* name;
    uint64_t offset, size;  // the request
    std::string response;
    FetchError error;
  } cases[] = {
      {"no content for a range", 100, 100, "HTTP/1.1 204 No Content\r\n\r\n", FETCH_ERR_PROTOCOL},
      {"no content for an open range", 100, UINT64_MAX, "HTTP/1.1 204 No Content\r\n\r\n", FETCH_ERR_PROTOCOL},
      // No content is not the resource either.
      {"no content for the whole resource", 0, UINT64_MAX, "HTTP/1.1 204 No Content\r\n\r\n", FETCH_ERR_PROTOCOL},
      {"last byte past the total", 100, 100,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 900-999/500\r\nContent-Length: 100\r\n\r\n" + range,
       FETCH_ERR_PROTOCOL},
      {"content coded range", 100, 100,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/100000\r\nContent-Encoding: gzip\r\n"
       "Content-Length: 100\r\n\r\n" +
           range,
       FETCH_ERR_PROTOCOL},
      {"content coded whole", 0, UINT64_MAX,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Encoding: identity, br\r\n\r\n" + range, FETCH_ERR_PROTOCOL},
      {"identity coding", 100, 100,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/100000\r\nContent-Encoding: identity\r\n"
       "Content-Length: 100\r\n\r\n" +
           range,
       FETCH_OK},
      {"chunked range that ends short", 100, 100,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/100000\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunk(range.substr(0, 50)) + "0\r\n\r\n",
       FETCH_ERR_PROTOCOL},
      {"chunked range that runs long", 100, 100,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/100000\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunk(range) + Chunk("more") + "0\r\n\r\n",
       FETCH_ERR_PROTOCOL},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher();
    Started& s = Start(8000, c.offset, c.size);
    ASSERT_TRUE(ServeUntilDone([&](const std::string&) { return c.response; })) << c.name;
    EXPECT_EQ(s.result, c.error) << c.name;
    EXPECT_EQ(s.sink.error, c.error) << c.name;
    if (c.error == FETCH_OK) {
      if (c.size != UINT64_MAX) {
        EXPECT_TRUE(s.sink.bytes == range) << c.name;
      }
    } else {
      // Nothing of a coded body reaches the sink; a chunked range may have
      // delivered what came before the fault, never past its range.
      EXPECT_LE(s.sink.bytes.size(), 100u) << c.name;
      if (std::string(c.name).find("coded") != std::string::npos) {
        EXPECT_TRUE(s.sink.bytes.empty()) << c.name;
      }
    }
  }
}

// Bytes that no request asked for (after a complete response, or on an idle
// connection) are never the start of the next response: the connection is
// not used again, and the next fetch gets the resource's bytes.
TEST_F(FetcherResponseChecks, BytesNobodyAskedForRetireTheConnection) {
  const std::string resource = Resource();
  const std::string forged =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-108/100000\r\nContent-Length: 9\r\n\r\nXXXXXXXXX";
  struct Case {
    const char* name;
    bool withTheResponse;  // else fed while the connection is idle
    std::string junk;
  } cases[] = {
      {"nine bytes behind the response", true, "junkjunk!"},
      {"a forged response behind the response", true, forged},
      {"nine bytes while idle", false, "junkjunk!"},
      {"a forged response while idle", false, forged},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnectionsPerHost = 1; });
    Started& first = Start(8000, 0, 100);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u) << c.name;
    auto& connection = *net_->connections[0];
    connection.Feed(RangeResponse(connection.Sent()) + (c.withTheResponse ? c.junk : ""));
    net_->Drain();
    ASSERT_TRUE(first.done) << c.name;
    EXPECT_EQ(first.result, FETCH_OK) << c.name;
    if (!c.withTheResponse) {
      connection.Feed(c.junk);
      net_->Drain();
    }
    answered_[&connection] = connection.Sent().size();
    Started& second = Start(8000, 100, 9);
    ASSERT_TRUE(ServeUntilDone()) << c.name;
    EXPECT_EQ(second.result, FETCH_OK) << c.name;
    EXPECT_TRUE(second.sink.bytes == resource.substr(100, 9)) << c.name << ": " << second.sink.bytes;
    EXPECT_EQ(net_->connections.size(), 2u) << c.name;
  }
}

// A head whose lines end in a bare CR never ends in a line feed: it is a
// protocol error at once, not a fetch waiting for the rest of a head.
TEST_F(FetcherResponseChecks, BareCarriageReturnsInTheHeadAreAProtocolError) {
  const std::string range = Resource().substr(0, 4);
  const std::string heads[] = {
      "HTTP/1.1 206 Partial Content\rContent-Range: bytes 0-3/100000\rContent-Length: 4\r\r" + range,
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/100000\rContent-Length: 4\r\n\r\n" + range,
  };
  for (const auto& head : heads) {
    Restart();
    MakeFetcher();
    Started& s = Start(8000, 0, 4);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u);
    net_->connections[0]->Feed(head);
    net_->Drain();
    ASSERT_TRUE(s.done) << head;
    EXPECT_EQ(s.result, FETCH_ERR_PROTOCOL) << head;
    EXPECT_TRUE(s.sink.bytes.empty());
  }
}

TEST_F(FetcherResponseChecks, AServerSendingOnlyInterimHeadsIsAProtocolError) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string answer;
  for (uint32_t i = 0; i < 2; ++i) answer += interim;
  answer += "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/100000\r\nContent-Length: 4\r\n\r\n" +
            Resource().substr(0, 4);
  MakeFetcher();
  Started& few = Start(8000, 0, 4);
  ASSERT_TRUE(ServeUntilDone([&](const std::string&) { return answer; }));
  EXPECT_EQ(few.result, FETCH_OK);

  Restart();
  MakeFetcher();
  Started& flood = Start(8000, 0, 4);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 1u);
  // Fed a head at a time, as a server streaming them for ever would.
  for (int i = 0; i < 1000 && !flood.done; ++i) {
    net_->connections[0]->Feed(interim);
    net_->Drain();
  }
  ASSERT_TRUE(flood.done);
  EXPECT_EQ(flood.result, FETCH_ERR_PROTOCOL);
  EXPECT_TRUE(flood.sink.bytes.empty());
}

}  // namespace
}  // namespace qhl
