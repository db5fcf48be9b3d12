/*
 * Drives a real fetcher over loopback sockets against nginx and a scripted server, and checks what
 * reaches the caller: the result code, the bytes, the offsets and the single end of each fetch.
 * The fixture owns a temporary web root, the networks and the fetcher, and pumps the plain
 * network's loop by hand, so a callback runs only while a test is inside RunUntil. Connection
 * reuse is judged from outside, by reading connection serials and request numbers from nginx's
 * access log. Fetchers hold raw network pointers, so they are shut down before the networks under
 * them. The last test covers duration formatting and uses no fixture.
 */
#include "qhl_dl2/fetcher/HTTPFetcher.h"

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"
#include "qhl_dl2/testsupport/PatternFile.h"
#include "qhl_dl2/testsupport/RecordingFetchSink.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"
#include "qhl_dl2/testsupport/TLSTestPKI.h"
#include "qhl_dl2/tls/TLSNetwork.h"

namespace qhl {
namespace {

using qhl::testing::Loopback4;
using qhl::testing::RunUntil;

using RecordingSink = qhl::testing::RecordingFetchSink;

// (connection serial, request number on it) of every access log line.
std::vector<std::pair<std::string, int>> Connections(const std::string& log) {
  // Splits the log at newlines and takes the last two space-separated fields of each line. A final
  // line without a newline still counts, because its end falls back to the log's size.
  std::vector<std::pair<std::string, int>> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // Searching from the right leaves the fields in front free to contain spaces. A line ending in
    // " 17 3" yields ("17", 3): last is the space before 3, before is the one ahead of 17. A line
    // without a space, such as an empty one, adds nothing.
    size_t last = line.rfind(' ');
    size_t before = last == std::string::npos ? std::string::npos : line.rfind(' ', last - 1);
    if (before != std::string::npos)
      out.emplace_back(line.substr(before + 1, last - before - 1), std::atoi(line.c_str() + last + 1));
    start = end + 1;
  }
  return out;
}

// The content is a pure function of the index, so a test can compute the bytes it expects for a
// range, and a shorter pattern is a prefix of a longer one.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // i * 131 alone would repeat every 256 bytes and hide an offset wrong by that much. The i / 251
  // term breaks the repeat: byte 0 is 0, while byte 256 is (33536 + 1) & 0xff = 1.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// Gives each test its own directory, plain network and sinks. A test makes the fetcher itself,
// since parameters and network differ, and creates tls_ only when it needs it.
class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qhl-fetch-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/www");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server can read it.
    std::ofstream(dir_ + "/www/data.bin", std::ios::binary) << Pattern(300000);
    ASSERT_EQ(StandardNetwork::CreateDefault(plain_), NET_OK);
  }
  void TearDown() override {
    // The order matters: stopping the fetcher needs the plain network's loop to deliver its
    // completion, and the TLS network was built on a raw pointer to the plain one, so it goes
    // before the plain one shuts down.
    StopFetcher();
    tls_.reset();
    plain_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Shutdown reports through its action, so the loop is run until that fires, and only then is the
  // fetcher released. Without a fetcher this returns at once, which lets tests call it before
  // their first MakeFetcher and lets TearDown call it in any case.
  void StopFetcher() {
    if (!fetcher_) return;
    bool done = false;
    fetcher_->Shutdown(MakeAction([&] { done = true; }));
    RunUntil(*plain_, [&] { return done; });
    fetcher_.reset();
  }

  // Runs the loop for a while with nothing asked of it.
  void Rest(Duration time) {
    // The condition is never true, so RunUntil ends only by its time limit. Incoming data and
    // timers are still served meanwhile, which a plain sleep would not do.
    auto never = [] { return false; };
    RunUntil(*plain_, never, time);
  }

  // The fetcher gets a bare pointer, so the network has to outlive it. A test that switches
  // networks calls StopFetcher first.
  void MakeFetcher(Network* network, bool keepAlive = true) {
    HTTPFetcher::Parameters p;
    p.network = network;
    p.keepAlive = keepAlive;
    // Far longer than the pauses the tests make between fetches (300 ms at most), so an idle
    // connection is not dropped for its age while reuse is being checked.
    p.reuseTimeout = 5 * kNanosecondsPerSecond;
    HTTPFetcher::Create(fetcher_, p);
  }

  // Without a leaf the server speaks plain HTTP, with one it speaks TLS. A failed start is
  // recorded here but still returns the empty pointer, so callers assert on it before use.
  std::unique_ptr<peers::NginxServer> Nginx(const peers::TestAuthority::Leaf* leaf = nullptr) {
    peers::NginxOptions options;
    options.root = dir_ + "/www";
    options.maxSeconds = 60;
    if (leaf) {
      options.tlsCertificate = leaf->certificate;
      options.tlsKey = leaf->key;
    }
    std::string error;
    auto server = peers::NginxServer::Start(options, &error);
    EXPECT_TRUE(server) << error;
    return server;
  }

  // Runs one fetch to its end.
  FetchError Fetch(RecordingSink& sink, const std::string& url, uint64_t offset, uint64_t size, uint32_t port,
                   uint32_t type = FETCH_REQ_GET, bool resolve = false) {
    FetchRequest request;
    request.type = type;
    request.resource.url = URL::FromString(url);
    if (!resolve) request.resource.address = Loopback4(port);
    request.resource.offset = offset;
    request.resource.size = size;
    // The fetcher writes the result and the action sets the flag through references to these
    // locals, so the function has to stay in RunUntil until the fetch is over.
    FetchError result = FETCH_OK;
    bool done = false;
    fetcher_->Fetch(request, &sink, result, MakeAction([&] { done = true; }));
    EXPECT_TRUE(RunUntil(
        *plain_, [&] { return done; }, 20 * kNanosecondsPerSecond))
        << url;
    // The outcome arrives twice, through the sink and through the result reference. Both have to
    // agree, and the sink has to hear of the end exactly once, on failures too.
    EXPECT_EQ(sink.ends, 1) << url;
    EXPECT_EQ(sink.error, result) << url;
    return result;
  }

  // Request records may outlive a fetch's end, and each holds its sink.
  RecordingSink& NewSink() { return sinks_.emplace_back(); }

  // A deque, because adding at the end leaves references to earlier sinks valid, where a vector
  // could move them. It is declared first so that it is destroyed last, after the fetcher that may
  // still point into it.
  std::deque<RecordingSink> sinks_;
  std::string dir_;
  std::shared_ptr<Network> plain_;
  std::shared_ptr<Network> tls_;
  std::shared_ptr<HTTPFetcher> fetcher_;
};

TEST_F(FetcherTest, RangesWholeFilesAndSizesFromNginxOverOneConnection) {
  auto server = Nginx();
  ASSERT_TRUE(server);
  MakeFetcher(plain_.get());
  std::string base = server->BaseUrl() + "/data.bin";
  std::string file = Pattern(300000);
  // The cases reach the different branches of BuildAndSend: a closed range, an open range (from
  // 299990, which leaves 10 bytes), a GET from 0 with no Range header, and a size query sent as
  // HEAD.
  struct Case {
    uint64_t offset, size;
    uint32_t type;
    uint64_t wantOffset, wantSize;
  } cases[] = {
      {1000, 100, FETCH_REQ_GET, 1000, 100},
      {299990, UINT64_MAX, FETCH_REQ_GET, 299990, 10},
      {0, UINT64_MAX, FETCH_REQ_GET, 0, 300000},
      {0, UINT64_MAX, FETCH_REQ_SIZE, 0, 300000},
  };
  for (const auto& c : cases) {
    RecordingSink& sink = NewSink();
    ASSERT_EQ(Fetch(sink, base, c.offset, c.size, server->Port(), c.type), FETCH_OK);
    EXPECT_TRUE(sink.began);
    EXPECT_EQ(sink.response.offset, c.wantOffset);
    // For the size query the response still announces 300000 bytes although no body follows, hence
    // the separate check below that nothing was delivered.
    EXPECT_EQ(sink.response.size, c.wantSize);
    EXPECT_EQ(sink.response.totalSize, 300000u);
    EXPECT_TRUE(sink.contiguous);
    if (c.type == FETCH_REQ_GET)
      EXPECT_TRUE(sink.bytes == file.substr(c.offset, c.wantSize)) << c.offset;
    else
      EXPECT_TRUE(sink.bytes.empty());
  }
  // Every request travelled on the first connection.
  auto lines = Connections(server->WaitForAccessLog(4));
  ASSERT_EQ(lines.size(), 4u) << server->ReadAccessLog();
  // Equal serials alone would not show that the requests ran in sequence. The number nginx counts
  // per connection has to go 1, 2, 3, 4 as well.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, lines[0].first) << server->ReadAccessLog();
    EXPECT_EQ(lines[i].second, static_cast<int>(i + 1)) << server->ReadAccessLog();
  }
}

TEST_F(FetcherTest, PipelinedRangesFromNginxShareOneConnection) {
  auto server = Nginx();
  ASSERT_TRUE(server);
  HTTPFetcher::Parameters p;
  p.network = plain_.get();
  // With a single connection allowed, the eight fetches have to queue on it. OnRequestSent sends
  // the next queued request as soon as one has gone out, without waiting for the reply.
  p.maxConnectionsPerHost = 1;
  p.reuseTimeout = 5 * kNanosecondsPerSecond;
  HTTPFetcher::Create(fetcher_, p);
  std::string file = Pattern(300000);
  constexpr int kFetches = 8;
  struct Pending {
    FetchError result = FETCH_OK;
    bool done = false;
  };
  // The actions keep references to these entries while more are added, which a deque allows and a
  // vector would not.
  std::deque<Pending> pending;
  for (int i = 0; i < kFetches; ++i) {
    FetchRequest request;
    request.resource.url = URL::FromString(server->BaseUrl() + "/data.bin");
    request.resource.address = Loopback4(server->Port());
    // The ranges do not overlap: fetch 3 asks for 3007 to 3306. A response handed to the wrong
    // fetch therefore shows up as wrong bytes.
    request.resource.offset = 1000 * i + 7;
    request.resource.size = 300;
    Pending& wait = pending.emplace_back();
    fetcher_->Fetch(request, &NewSink(), wait.result, MakeAction([&wait] { wait.done = true; }));
  }
  ASSERT_TRUE(RunUntil(*plain_, [&] {
    for (auto& wait : pending)
      if (!wait.done) return false;
    return true;
  }));
  for (int i = 0; i < kFetches; ++i) {
    EXPECT_EQ(pending[i].result, FETCH_OK);
    // Indexing sinks_ by fetch number works because this test calls NewSink once per fetch, in
    // order, and nowhere else.
    EXPECT_TRUE(sinks_[i].bytes == file.substr(1000 * i + 7, 300)) << i;
  }
  // One connection carried them all, as requests 1 to 8 on it.
  auto lines = Connections(server->WaitForAccessLog(kFetches));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kFetches)) << server->ReadAccessLog();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, lines[0].first) << server->ReadAccessLog();
    EXPECT_EQ(lines[i].second, static_cast<int>(i + 1)) << server->ReadAccessLog();
  }
}

TEST_F(FetcherTest, ConnectsThatNeverCompleteTimeOut) {
  // A listener whose accept queue is full: the kernel drops further
  // handshakes, so a connect to it stays in progress.
  qhl::testing::RawListener full;
  // Linux still queues one connection with a backlog of 0, so the single connect below is enough
  // to fill the queue. It has to stay open until the fetch has ended.
  ASSERT_EQ(::listen(full.fd, 0), 0);
  int queued = qhl::testing::RawConnect(full.port);
  ASSERT_GE(queued, 0);
  HTTPFetcher::Parameters p;
  p.network = plain_.get();
  // Short enough that two attempts of 150 ms end well within the 20 seconds Fetch allows.
  p.connectTimeout = 150 * kNanosecondsPerMillisecond;
  p.updateInterval = 30 * kNanosecondsPerMillisecond;
  HTTPFetcher::Create(fetcher_, p);
  crv::log::testing::CapturingSink log;
  RecordingSink& sink = NewSink();
  // Running out of connect attempts ends as a cancellation, unlike a refused connection, which
  // ends as a network error.
  EXPECT_EQ(Fetch(sink, "http://127.0.0.1/x", 0, 10, full.port), FETCH_CANCELED);
  size_t timeouts = 0;
  std::string line = "HTTP: connection timeout for '127.0.0.1:" + std::to_string(full.port) + "'";
  // The comparison adds 1 for each log text that contains the line. The port is part of the line,
  // so timeouts of another address would not count.
  for (const auto& text : log.Texts()) timeouts += text.find(line) != std::string::npos;
  EXPECT_EQ(timeouts, 2u) << "one per attempt";
  ::close(queued);
}

TEST_F(FetcherTest, StatusesAndNames) {
  auto server = Nginx();
  ASSERT_TRUE(server);
  MakeFetcher(plain_.get());
  RecordingSink& missing = NewSink();
  EXPECT_EQ(Fetch(missing, server->BaseUrl() + "/nope.bin", 0, 10, server->Port()), FETCH_ERR_NOT_FOUND);
  EXPECT_FALSE(missing.began);
  RecordingSink& beyond = NewSink();
  // The file has 300000 bytes, so this range starts past its end. The caller sees the same error
  // as for a missing file.
  EXPECT_EQ(Fetch(beyond, server->BaseUrl() + "/data.bin", 400000, 10, server->Port()), FETCH_ERR_NOT_FOUND);
  RecordingSink& named = NewSink();
  std::string url = "http://localhost:" + std::to_string(server->Port()) + "/data.bin";
  // Port 0 is not used here: resolve is set, so the address comes from looking up localhost and
  // the port from the URL.
  EXPECT_EQ(Fetch(named, url, 5, 5, 0, FETCH_REQ_GET, true), FETCH_OK);
  EXPECT_TRUE(named.bytes == Pattern(10).substr(5));
  RecordingSink& noHost = NewSink();
  FetchRequest request;
  // A bare path names no host to connect to. The error still comes through the result and the
  // action, like that of a fetch that reached the network.
  request.resource.url = URL::FromPath("/x");
  FetchError result = FETCH_OK;
  bool done = false;
  fetcher_->Fetch(request, &noHost, result, MakeAction([&] { done = true; }));
  ASSERT_TRUE(RunUntil(*plain_, [&] { return done; }));
  EXPECT_EQ(result, FETCH_ERR_INVALID_ARGUMENT);
}

TEST_F(FetcherTest, RefusedConnectionsFailTheQueue) {
  qhl::testing::RawListener closed;
  // The port is noted while the listener still holds it. Once the socket is closed, nothing
  // listens there and a connect is refused.
  uint32_t port = closed.port;
  ::close(closed.fd);
  // The descriptor is already closed, and its number may be given to another file, so the listener
  // must not keep it.
  closed.fd = -1;
  MakeFetcher(plain_.get());
  RecordingSink& sink = NewSink();
  EXPECT_EQ(Fetch(sink, "http://127.0.0.1/x", 0, 10, port), FETCH_ERR_NETWORK);
}

TEST_F(FetcherTest, HttpsWithNginxAndVerification) {
  const auto& pki = qhl::testing::TLSTestPKI::Get();
  // The test authority's certificate is what the client verifies servers against. The URLs say
  // localhost because that is the name the certificate is checked for, even though the address is
  // preset.
  ASSERT_EQ(TLSNetwork::Create(tls_, plain_.get(), pki.ca->CertificateFile()), NET_OK);
  MakeFetcher(tls_.get());
  auto good = Nginx(&pki.good);
  ASSERT_TRUE(good);
  std::string url = "https://localhost:" + std::to_string(good->Port()) + "/data.bin";
  RecordingSink& sink = NewSink();
  ASSERT_EQ(Fetch(sink, url, 250000, 50000, good->Port()), FETCH_OK);
  EXPECT_TRUE(sink.bytes == Pattern(300000).substr(250000));
  RecordingSink& again = NewSink();
  ASSERT_EQ(Fetch(again, url, 0, 10, good->Port()), FETCH_OK);
  auto lines = Connections(good->WaitForAccessLog(2));
  ASSERT_EQ(lines.size(), 2u) << good->ReadAccessLog();
  EXPECT_EQ(lines[1].first, lines[0].first);
  EXPECT_EQ(lines[1].second, 2);

  auto wrong = Nginx(&pki.wrongName);
  ASSERT_TRUE(wrong);
  // The handshake fails on the certificate's name, which surfaces as a protocol error and not as a
  // network error.
  RecordingSink& refused = NewSink();
  EXPECT_EQ(Fetch(refused, "https://localhost:" + std::to_string(wrong->Port()) + "/data.bin", 0, 10, wrong->Port()),
            FETCH_ERR_PROTOCOL);
}

TEST_F(FetcherTest, ScriptedServerCases) {
  qhl::testing::ScriptedServer server;
  ASSERT_NE(server.Port(), 0u);
  MakeFetcher(plain_.get());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  std::string body(4096, '\0');
  // The expected bodies are prefixes of this sequence, so the table can give them by length alone.
  for (int i = 0; i < 4096; ++i) body[i] = static_cast<char>((i * 7) & 0xff);
  struct Case {
    const char* path;
    FetchError error;
    std::string bytes;  // checked when the fetch succeeds
  } cases[] = {
      {"/chunked", FETCH_OK, body.substr(0, 8)},
      {"/lf-only", FETCH_OK, body.substr(0, 4)},
      {"/bad-chunk", FETCH_ERR_PROTOCOL, ""},
      {"/empty-chunk-line", FETCH_ERR_PROTOCOL, ""},
      {"/gzip", FETCH_ERR_PROTOCOL, ""},
      {"/truncated", FETCH_ERR_NETWORK, ""},
      {"/truncated-head", FETCH_ERR_NETWORK, ""},
      {"/huge-head", FETCH_ERR_PROTOCOL, ""},
      {"/bad-length", FETCH_ERR_PROTOCOL, ""},
      {"/two-lengths", FETCH_ERR_PROTOCOL, ""},
      {"/interim", FETCH_OK, body.substr(0, 4)},
      {"/http10", FETCH_OK, body.substr(0, 4)},
      {"/close-token", FETCH_OK, body.substr(0, 4)},
      {"/hop", FETCH_OK, body.substr(0, 8)},
      // A 200 with a Refresh naming an absolute URL is followed; its own body is not delivered.
      {"/refresh", FETCH_OK, body.substr(0, 8)},
      {"/refresh-spaced", FETCH_OK, body.substr(0, 8)},
      {"/refresh-no-url", FETCH_OK, body.substr(0, 4)},
      {"/refresh-relative", FETCH_OK, body.substr(0, 4)},
      {"/loop", FETCH_ERR_PROTOCOL, ""},
      {"/to-https", FETCH_ERR_PROTOCOL, ""},
      {"/reset", FETCH_ERR_NETWORK, ""},
      {"/missing", FETCH_ERR_NOT_FOUND, ""},
  };
  // One fetcher serves the whole table, so a case also runs after whatever the failures before it
  // left behind.
  for (const auto& c : cases) {
    RecordingSink& sink = NewSink();
    EXPECT_EQ(Fetch(sink, base + c.path, 0, UINT64_MAX, server.Port()), c.error) << c.path;
    if (c.error == FETCH_OK) {
      EXPECT_TRUE(sink.bytes == c.bytes) << c.path << " got " << sink.bytes.size();
    }
    // A failed fetch may already have delivered part of its body, but an encoded one must deliver
    // nothing, since the caller would take compressed bytes for content.
    if (std::string(c.path) == "/gzip") {
      EXPECT_TRUE(sink.bytes.empty());
    }
  }
}

// Bytes a server sends that no request asked for (in the body's last write, in
// a write of their own, or while the connection is idle) are never taken as
// the next response, plain or over TLS: the connection is not used again.
TEST_F(FetcherTest, BytesNobodyAskedForRetireARealConnection) {
  const auto& pki = qhl::testing::TLSTestPKI::Get();
  ASSERT_EQ(TLSNetwork::Create(tls_, plain_.get(), pki.ca->CertificateFile()), NET_OK);
  qhl::testing::ScriptedServer plainServer;
  qhl::testing::ScriptedServer tlsServer(60, pki.good.certificate, pki.good.key);
  ASSERT_NE(plainServer.Port(), 0u);
  ASSERT_NE(tlsServer.Port(), 0u);
  // Larger than one TLS record, so that the junk shares the body's last one.
  constexpr uint64_t kSize = 20000;
  // A TLS record carries at most 16384 bytes, so 20000 bytes need at least two.
  const std::string file = qhl::testing::PatternBytes(kSize);
  for (bool overTLS : {false, true}) {
    const uint32_t port = overTLS ? tlsServer.Port() : plainServer.Port();
    const std::string base = std::string(overTLS ? "https" : "http") + "://localhost:" + std::to_string(port);
    for (const char* mode : {"junk-in-record", "junk-behind", "junk-idle"}) {
      const std::string what = std::string(overTLS ? "TLS " : "plain ") + mode;
      // A new fetcher for each mode starts without connections, so the first fetch cannot pick up
      // one that an earlier mode left over.
      StopFetcher();
      MakeFetcher(overTLS ? tls_.get() : plain_.get());
      const std::string url = base + "/m/" + mode + "/" + std::to_string(kSize) + "/f";
      RecordingSink& first = NewSink();
      ASSERT_EQ(Fetch(first, url, 0, UINT64_MAX, port), FETCH_OK) << what;
      EXPECT_TRUE(first.bytes == file) << what;
      // The junk sent while idle arrives before the next request goes out.
      Rest(300 * kNanosecondsPerMillisecond);
      // Asking for 9 bytes at offset 100 tells a real reply from leftovers: stray bytes read as
      // this response would fail the fetch or differ from the file.
      RecordingSink& second = NewSink();
      EXPECT_EQ(Fetch(second, url, 100, 9, port), FETCH_OK) << what;
      EXPECT_TRUE(second.bytes == file.substr(100, 9)) << what << ": " << second.bytes.substr(0, 16);
    }
  }
}

// The records a TLS server sends after its handshake (in 1.3, the session
// tickets) are not bytes sent while idle: a connection that rests between
// fetches is used again for every one.
TEST_F(FetcherTest, ARestingTLSConnectionIsUsedAgain) {
  const auto& pki = qhl::testing::TLSTestPKI::Get();
  ASSERT_EQ(TLSNetwork::Create(tls_, plain_.get(), pki.ca->CertificateFile()), NET_OK);
  const std::string file = Pattern(300000);
  constexpr int kFetches = 12;
  for (const char* protocol : {"TLSv1.2", "TLSv1.3"}) {
    StopFetcher();
    MakeFetcher(tls_.get());
    peers::NginxOptions options;
    options.root = dir_ + "/www";
    options.maxSeconds = 60;
    options.tlsCertificate = pki.good.certificate;
    options.tlsKey = pki.good.key;
    // Pins the server to one version per round, because TLS 1.3 sends its session tickets after
    // the handshake, when the client may already regard the connection as idle.
    options.extraServerConfig = std::string("    ssl_protocols ") + protocol + ";\n";
    std::string error;
    auto server = peers::NginxServer::Start(options, &error);
    ASSERT_TRUE(server) << error;
    const std::string url = "https://localhost:" + std::to_string(server->Port()) + "/data.bin";
    for (int i = 0; i < kFetches; ++i) {
      // There is no pause before the first fetch, as no connection exists yet. The later ones give
      // late records time to arrive while nothing is being asked.
      if (i > 0) Rest(30 * kNanosecondsPerMillisecond);
      RecordingSink& sink = NewSink();
      ASSERT_EQ(Fetch(sink, url, 1000 * i, 100, server->Port()), FETCH_OK) << protocol << " " << i;
      EXPECT_TRUE(sink.bytes == file.substr(1000 * i, 100)) << protocol << " " << i;
    }
    auto lines = Connections(server->WaitForAccessLog(kFetches));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFetches)) << server->ReadAccessLog();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].first, lines[0].first) << protocol << "\n" << server->ReadAccessLog();
      EXPECT_EQ(lines[i].second, static_cast<int>(i + 1)) << protocol << "\n" << server->ReadAccessLog();
    }
  }
}

// A well-framed chunked body shorter than its Content-Range, for a range and
// for the whole resource, is a protocol error with no more than it had.
TEST_F(FetcherTest, AChunkedBodyShortOfItsContentRangeIsAProtocolError) {
  qhl::testing::ScriptedServer server;
  ASSERT_NE(server.Port(), 0u);
  MakeFetcher(plain_.get());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/m/short-chunked/4096/f";
  // The first case sends no Range header. The third covers the same bytes but names them, so it
  // does send one.
  struct Case {
    uint64_t offset, size;
  } cases[] = {{0, UINT64_MAX}, {100, 1000}, {0, 4096}};
  for (const auto& c : cases) {
    RecordingSink& sink = NewSink();
    EXPECT_EQ(Fetch(sink, url, c.offset, c.size, server.Port()), FETCH_ERR_PROTOCOL) << c.offset << "+" << c.size;
  }
}

TEST_F(FetcherTest, AServerIgnoringTheRangeIsReportedAsWhatItSent) {
  qhl::testing::ScriptedServer server;
  ASSERT_NE(server.Port(), 0u);
  MakeFetcher(plain_.get());
  std::string body(64, '\0');
  for (int i = 0; i < 64; ++i) body[i] = static_cast<char>((i * 7) & 0xff);
  RecordingSink& sink = NewSink();
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/ignores-range";
  // The request is for 20 bytes from offset 10, but the server sends the 64-byte body from its
  // start. That counts as success, not as an error.
  ASSERT_EQ(Fetch(sink, url, 10, 20, server.Port()), FETCH_OK);
  // Begin and Content carry the offsets of the bytes that came, so the
  // caller can tell them from the range it asked for.
  EXPECT_EQ(sink.response.offset, 0u);
  EXPECT_EQ(sink.response.size, 64u);
  EXPECT_TRUE(sink.contiguous);
  EXPECT_TRUE(sink.bytes == body);
}

// The query holds a slash, a question mark and an escaped ampersand. Decoding %26 on the way would
// turn it into a separator and change the parameters, so the text has to arrive unchanged.
TEST_F(FetcherTest, ARedirectReachesItsTargetWithTheQueryAsItStands) {
  qhl::testing::ScriptedServer server;
  ASSERT_NE(server.Port(), 0u);
  MakeFetcher(plain_.get());
  RecordingSink& sink = NewSink();
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/to-query";
  ASSERT_EQ(Fetch(sink, url, 0, UINT64_MAX, server.Port()), FETCH_OK);
  // The target echoes the request head it was sent.
  EXPECT_EQ(sink.bytes.rfind("GET /echo?next=/a?b=1&c=%26&d HTTP/1.1\r\n", 0), 0u) << sink.bytes;
}

TEST_F(FetcherTest, StalledServerIsCancelled) {
  qhl::testing::ScriptedServer server(10);
  ASSERT_NE(server.Port(), 0u);
  MakeFetcher(plain_.get());
  RecordingSink& sink = NewSink();
  FetchRequest request;
  request.resource.url = URL::FromString("http://127.0.0.1/stall");
  request.resource.address = Loopback4(server.Port());
  FetchError result = FETCH_OK;
  bool done = false;
  // Fetch is called directly because the helper would wait for an end that does not come by
  // itself, and because Cancel needs the id.
  uint64_t id = fetcher_->Fetch(request, &sink, result, MakeAction([&] { done = true; }));
  RunUntil(
      *plain_, [] { return false; }, 200 * kNanosecondsPerMillisecond);
  EXPECT_FALSE(done);
  fetcher_->Cancel(id);
  // Cancelling still completes the fetch through its action, so the loop has to run before the
  // result is read.
  ASSERT_TRUE(RunUntil(*plain_, [&] { return done; }));
  EXPECT_EQ(result, FETCH_CANCELED);
  EXPECT_EQ(sink.ends, 1);
}

}  // namespace
}  // namespace qhl

namespace qhl {
namespace {

TEST_F(FetcherTest, ShutdownCancelsEveryStageAndLaterFetchesStillWork) {
  qhl::testing::ScriptedServer stalling(10);
  auto server = Nginx();
  ASSERT_TRUE(server);
  ASSERT_NE(stalling.Port(), 0u);
  MakeFetcher(plain_.get());
  RecordingSink& receiving = NewSink();
  RecordingSink& resolving = NewSink();
  FetchRequest stalled;
  stalled.resource.url = URL::FromString("http://127.0.0.1/stall");
  stalled.resource.address = Loopback4(stalling.Port());
  FetchError stalledResult = FETCH_OK, resolvingResult = FETCH_OK;
  bool stalledDone = false, resolvingDone = false;
  // The 200 ms that follow let this fetch connect and send its request, so that it is waiting for
  // a reply when the shutdown comes.
  fetcher_->Fetch(stalled, &receiving, stalledResult, MakeAction([&] { stalledDone = true; }));
  RunUntil(
      *plain_, [] { return false; }, 200 * kNanosecondsPerMillisecond);
  FetchRequest named;
  named.resource.url = URL::FromString("http://localhost:" + std::to_string(server->Port()) + "/data.bin");
  // No address is set and the loop does not run again before Shutdown, so this fetch is caught at
  // an early stage, before any reply could be handled.
  fetcher_->Fetch(named, &resolving, resolvingResult, MakeAction([&] { resolvingDone = true; }));

  // Capturing starts before Shutdown, since the summary line looked for below is expected during
  // it.
  crv::log::testing::CapturingSink log;
  bool shut = false;
  fetcher_->Shutdown(MakeAction([&] { shut = true; }));
  // Waits for the three flags together, so the test does not depend on the order in which the
  // actions run.
  ASSERT_TRUE(RunUntil(*plain_, [&] { return shut && stalledDone && resolvingDone; }));
  EXPECT_EQ(stalledResult, FETCH_CANCELED);
  EXPECT_EQ(resolvingResult, FETCH_CANCELED);
  // The status counters are zero because the stalled server never answered with a status line.
  std::string summary = "|summary=performance|hostip=127.0.0.1:" + std::to_string(stalling.Port()) +
                        "|num3xx=0|num4xx=0|num404=0|num5xx=0";
  bool found = false;
  for (const auto& line : log.Lines()) found = found || line.text.find(summary) != std::string::npos;
  EXPECT_TRUE(found) << summary;

  // The same fetcher object is used again without being recreated, so Shutdown ends the work in
  // hand but does not retire the fetcher.
  RecordingSink& later = NewSink();
  EXPECT_EQ(Fetch(later, server->BaseUrl() + "/data.bin", 0, 10, server->Port()), FETCH_OK);
}

TEST(FormatDuration, Forms) {
  // Durations count nanoseconds, and each unit is built from the one below it, so 1500 is 1.5 us.
  constexpr Duration us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m, d = 24 * h;
  struct Case {
    Duration t;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7ns"},
      {1500, "1.500us"},
      {600 * ms, "600.000ms"},
      {2 * s + 5 * ms, "2.005s"},
      {m + 2 * s + 3 * ms, "1m2.003s"},
      {h + 2 * m + 3 * s, "1h2m3s"},
      {d + 2 * h + 3 * m, "1d2h3m"},
  };
  // Fractions keep three digits, zeros included: 2 s + 5 ms is 2.005s. With minutes in front the
  // seconds keep their fraction (1m2.003s), while the form with hours shows whole seconds
  // (1h2m3s).
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.t), c.text);
}

}  // namespace
}  // namespace qhl
