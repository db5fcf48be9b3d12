// The download handler against nginx serving a generated product, and
// against scripted hosts that misbehave.

#include "kavo/download/DownloadHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "qhl_dl2/testsupport/CdnCluster.h"
#include "qhl_dl2/testsupport/PatternFile.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

// Builds a handler and checks that the error code agrees with the returned pointer, so tests that
// expect a refusal need only look for null. Adopt takes over the reference that
// CreateDownloadHandler added.
RefPtr<IQueryHandler> MakeHandler(const qhl::URL& base, const char* suffix,
                                  const std::shared_ptr<qhl::Downloader>& downloader) {
  DownloadHandler::Parameters p;
  p.baseUrl = base;
  p.suffix = suffix;
  p.downloader = downloader;
  Error e = E_FAILURE;
  IQueryHandler* h = CreateDownloadHandler(p, &e);
  EXPECT_EQ(e, h ? E_SUCCESS : E_INVALID_ARGUMENT);
  return RefPtr<IQueryHandler>::Adopt(h);
}

// Covers the joining rules: a null base acts like an empty one, and a base that already ends in
// "/" does not get a second separator.
TEST(CdnPathTest, OneSeparatorThenTheKeyPathThenTheSuffix) {
  const uint8_t bytes[] = {0xab, 0x01, 0xff, 0x10};
  const Key key(bytes, sizeof bytes);
  struct Case {
    const char* base;
    const char* suffix;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", "/ab/01/ab01ff10"},
      {nullptr, ".index", "/ab/01/ab01ff10.index"},
      {"tpr/p/data", "", "tpr/p/data/ab/01/ab01ff10"},
      {"tpr/p/data/", ".index", "tpr/p/data/ab/01/ab01ff10.index"},
      {"/", "", "/ab/01/ab01ff10"},
  };
  for (const Case& c : cases) {
    CdnPath path(c.base, key, c.suffix);
    EXPECT_STREQ(path.c_str(), c.expected) << (c.base ? c.base : "(null)");
    EXPECT_EQ(path.length(), std::strlen(c.expected));
    EXPECT_FALSE(path.OnHeap());
  }
  // 255 characters fit the object; one more goes to the heap, whole.
  const size_t keyPart = 1 + static_cast<size_t>(key.CdnPathLength());
  // The separator and the key path take 1 + 14 = 15 characters, so the bases are 240, 241 and 985
  // long. The first total stays inline and the other two go to the heap.
  for (size_t total : {size_t{255}, size_t{256}, size_t{1000}}) {
    const std::string base(total - keyPart, 'b');
    CdnPath path(base.c_str(), key, "");
    EXPECT_EQ(path.length(), total);
    EXPECT_EQ(path.OnHeap(), total > CdnPath::kInlineLength) << total;
    EXPECT_EQ(std::string(path.c_str()), base + "/ab/01/ab01ff10");
  }
}

// The first case shows that user and port survive while the base's query and fragment are dropped.
// A base with no path and one with just "/" give the same URL.
TEST(DownloadHandlerTest, UrlsKeepTheServerAndTakeTheKeyPath) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56};
  const Key key(bytes, sizeof bytes);
  struct Case {
    const char* base;
    const char* suffix;
    const char* url;
  };
  const Case cases[] = {
      {"http://u@127.0.0.1:81/cdn/data?x=1#f", ".index", "http://u@127.0.0.1:81/cdn/data/12/34/123456.index"},
      {"http://127.0.0.1:81", "", "http://127.0.0.1:81/12/34/123456"},
      {"http://127.0.0.1:81/", "", "http://127.0.0.1:81/12/34/123456"},
  };
  for (const Case& c : cases) {
    RefPtr<IQueryHandler> h = MakeHandler(qhl::URL::FromCString(c.base), c.suffix, nullptr);
    ASSERT_TRUE(h) << c.base;
    EXPECT_EQ(static_cast<DownloadHandler*>(h.Get())->UrlOf(key).ToString(), c.url);
  }
  // A base without a server is accepted as well; the downloader's server set supplies the host
  // when the object is fetched.
  RefPtr<IQueryHandler> pathOnly = MakeHandler(qhl::URL::FromPath("tpr/p/config"), "", nullptr);
  EXPECT_EQ(static_cast<DownloadHandler*>(pathOnly.Get())->UrlOf(key).ToString(), "/tpr/p/config/12/34/123456");

  test::LogCapture log;
  // A default-constructed URL and a malformed one are both refused, and MakeHandler itself checks
  // for E_INVALID_ARGUMENT.
  for (const qhl::URL& bad : {qhl::URL(), qhl::URL::FromCString("http://[bad")}) {
    EXPECT_FALSE(MakeHandler(bad, "", nullptr));
  }
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "DownloadHandler", "invalid base URL"));
  DownloadHandler::Parameters p;
  // The parameters hold no valid base URL, so this takes the refusing branch, which must not write
  // through the null pointer.
  EXPECT_EQ(CreateDownloadHandler(p, nullptr), nullptr) << "a null error pointer is allowed";
}

// Generates a product in a temporary folder, serves it with nginx and lends the tests a downloader
// whose "default" server set points there. The handlers made by Area carry only a path and depend
// on that set to reach the server.
class DownloadHandlerE2E : public testing::Test {
 protected:
  void SetUp() override {
    peers::cdn::ProductOptions o;
    // Asks for big.bin as an object of its own, so that a test can read it by its key; the read
    // test asserts this before relying on it.
    o.loosePaths = {"big.bin"};
    o.patches = false;
    gen_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), o);
    big_ = qhl::testing::PatternBytes(300000);
    built_ = gen_->Build({{"big.bin", big_, {"Linux"}}, {"small.txt", "small file", {"Linux"}}});
    // Objects under "/fresh/" are served only to requests that ask past caches.
    nginx_ = test::Serve(root_.path(),
                         "location ^~ /fresh/ { if ($http_cache_control !~ \"no-cache\") { return 409; } "
                         "rewrite ^/fresh/(.*)$ /$1 break; }");
    ASSERT_TRUE(nginx_);
    lent_.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo((nginx_->BaseUrl() + "/").c_str()));
  }

  RefPtr<IQueryHandler> Area(const char* area, const char* suffix = "") {
    return MakeHandler(qhl::URL::FromPath((std::string("tpr/product/") + area).c_str()), suffix, lent_.Get());
  }

  // Declared first and so destroyed last: the generator and the server that use this folder go
  // before it, and the downloader, declared last, goes before the server.
  test::TempDir root_;
  std::unique_ptr<peers::cdn::ProductGenerator> gen_;
  std::string big_;
  peers::cdn::BuiltProduct built_;
  std::unique_ptr<peers::NginxServer> nginx_;
  test::LentDownloader lent_;
};

TEST_F(DownloadHandlerE2E, ReadsWholeObjectsRangesAndSizes) {
  const peers::cdn::BuiltFile& big = built_.files.at("big.bin");
  ASSERT_TRUE(big.loose);
  // The stored object is read straight from disk as the reference, since it is the encoded form
  // that the handler delivers, not the original content of big.bin.
  const std::string object = test::ReadFile(gen_->ObjectPath("data", big.eKey));
  ASSERT_EQ(object.size(), big.eSize);
  RefPtr<IQueryHandler> data = Area("data");

  // With buffer false the query gets a null data pointer, which sends it down the size-only
  // branch. The expected size is 0 in rows that do not ask for QA_READ_MAXSIZE, because the
  // handler then leaves it unset.
  struct Case {
    const char* name;
    uint32_t kind;
    FileSpan span;
    bool buffer;
    uint64_t bytes, size;
  };
  const uint64_t n = object.size();
  // The rows without a buffer check the clipping: 100 bytes asked for at n - 30 give 30, and a
  // span starting at n + 5 gives 0 while the size is still n. The empty span has a buffer but must
  // be answered like a size question.
  const Case cases[] = {
      {"whole", QA_READ_DATA | QA_READ_MAXSIZE, {0, n}, true, n, n},
      {"range", QA_READ_DATA, {100, 50}, true, 50, 0},
      {"range and size", QA_READ_DATA | QA_READ_MAXSIZE, {n - 10, 10}, true, 10, n},
      {"no buffer", QA_READ_DATA, {n - 30, 100}, false, 30, 0},
      {"no buffer past the end", QA_READ_DATA | QA_READ_MAXSIZE, {n + 5, 10}, false, 0, n},
      {"size only", QA_READ_MAXSIZE, {0, 0}, true, 0, n},
      {"empty span", QA_READ_DATA | QA_READ_MAXSIZE, {7, 0}, true, 0, n},
  };
  for (const Case& c : cases) {
    // The 16 spare bytes hold 0xEE, so a write just past the span shows up in the check below.
    // They also keep the vector from being empty when the span is.
    std::vector<uint8_t> out(static_cast<size_t>(c.span.size) + 16, 0xEE);
    QueryParams q;
    q.kind = c.kind;
    q.key = big.eKey;
    q.span = c.span;
    q.data = c.buffer ? out.data() : nullptr;
    QueryResult r = data->Query(q);
    ASSERT_EQ(r.error, E_SUCCESS) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
    if (c.buffer && c.bytes) {
      EXPECT_EQ(std::memcmp(out.data(), object.data() + c.span.offset, c.bytes), 0) << c.name;
    }
    if (c.buffer) {
      EXPECT_EQ(out[c.span.size], 0xEE) << c.name << ": nothing written past the span";
    }
  }

  // The other areas: the build configuration, an archive's index.
  struct Object {
    const char* area;
    const char* suffix;
    Key key;
  };
  ASSERT_FALSE(built_.archives.empty());
  // The index is fetched with the archive's own key and only the suffix differs, so this also
  // exercises the suffix against real files.
  for (const Object& o : {Object{"config", "", built_.buildKey}, Object{"data", ".index", built_.archives[0]}}) {
    const std::string want = test::ReadFile(gen_->ObjectPath(o.area, o.key, o.suffix));
    ASSERT_FALSE(want.empty());
    std::vector<uint8_t> out(want.size());
    QueryParams q;
    q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
    q.key = o.key;
    q.span = {0, want.size()};
    q.data = out.data();
    QueryResult r = Area(o.area, o.suffix)->Query(q);
    ASSERT_EQ(r.error, E_SUCCESS) << o.area << o.suffix;
    EXPECT_EQ(std::string(out.begin(), out.end()), want) << o.area << o.suffix;
  }

  // A key the CDN does not have is a miss, with nothing counted.
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  // A well-formed key for which no object was generated, so the failure comes from the server's
  // answer and not from the key.
  q.key = Key::FromHex("00112233445566778899aabbccddeeff");
  uint8_t one[16];
  q.span = {0, sizeof one};
  q.data = one;
  QueryResult r = data->Query(q);
  EXPECT_EQ(r.error, E_NOT_AVAILABLE);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.size, 0u);
}

// The same query runs twice, and only QF_REFETCH differs. Query turns it into the downloader's
// retry flag, and the server's condition proves that this reaches the wire as a no-cache request.
TEST_F(DownloadHandlerE2E, ARefetchAsksPastCaches) {
  RefPtr<IQueryHandler> fresh = MakeHandler(qhl::URL::FromPath("fresh/tpr/product/data"), "", lent_.Get());
  QueryParams q;
  q.kind = QA_READ_MAXSIZE;
  q.key = built_.archives[0];
  // Only "not successful" is asserted, as the exact error for the 409 does not matter here.
  EXPECT_NE(fresh->Query(q).error, E_SUCCESS) << "a first fetch may be served from a cache";
  q.flags = QF_REFETCH;
  QueryResult r = fresh->Query(q);
  EXPECT_EQ(r.error, E_SUCCESS);
  EXPECT_GT(r.size, 0u);
}

// Each case builds a handler whose base URL names a scripted host directly, so no other server can
// step in and hide the failure.
TEST(DownloadHandlerHostile, HostsThatMisbehaveFailTheQuery) {
  qhl::testing::ScriptedHosts hosts;
  test::LentDownloader lent;
  const Key key = Key::FromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");
  constexpr uint64_t kSize = 200000;
  struct Case {
    const char* mode;
    uint32_t kind;
    Error expected;
  };
  // The "ok" row shows that the hosts and the range work, so the failures in the other rows stem
  // from their modes.
  const Case cases[] = {
      {"ok", QA_READ_DATA | QA_READ_MAXSIZE, E_SUCCESS},
      // The only host failed: the downloader has nowhere else to go.
      {"cut", QA_READ_DATA, E_NOT_AVAILABLE},
      {"stall-body", QA_READ_DATA, E_NOT_AVAILABLE},
      {"404", QA_READ_DATA, E_NOT_AVAILABLE},
      {"short-unknown-total", QA_READ_DATA | QA_READ_MAXSIZE, E_NOT_AVAILABLE},
  };
  for (const Case& c : cases) {
    RefPtr<IQueryHandler> h = MakeHandler(qhl::URL::FromString(hosts.Url(c.mode, kSize)), "", lent.Get());
    ASSERT_TRUE(hosts.Ok());
    std::vector<uint8_t> out(kSize);
    QueryParams q;
    q.kind = c.kind;
    q.key = key;
    // The span starts and ends inside the 200000-byte object, so a handler that ignored the offset
    // would fail the comparison with the pattern from byte 1000 on.
    q.span = {1000, 150000};
    q.data = out.data();
    QueryResult r = h->Query(q);
    EXPECT_EQ(r.error, c.expected) << c.mode;
    if (c.expected == E_SUCCESS) {
      EXPECT_EQ(r.bytes, 150000u);
      EXPECT_EQ(r.size, kSize);
      EXPECT_EQ(std::memcmp(out.data(), qhl::testing::PatternBytes(kSize).data() + 1000, 150000), 0);
    } else {
      // Some of the body may have arrived before the host failed, yet a failed download must
      // report neither bytes nor size.
      EXPECT_EQ(r.bytes, 0u) << c.mode;
      EXPECT_EQ(r.size, 0u) << c.mode;
    }
  }
  // Once its downloader is shut down a handler's downloads end as cancelled
  // at once instead of waiting for fetchers that are gone.
  lent.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo(hosts.Url("stall-body", kSize).c_str()));
  RefPtr<IQueryHandler> h = MakeHandler(qhl::URL::FromPath("data"), "", lent.Get());
  // The handler was made before the shutdown and still holds the downloader, so the query must end
  // by itself. The server added above stalls, which means a download that really started could not
  // finish with E_CANCEL by chance.
  ASSERT_TRUE(DownloadUtil::Shutdown(lent.Get()));
  uint8_t byte = 0;
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = key;
  q.span = {0, 1};
  q.data = &byte;
  EXPECT_EQ(h->Query(q).error, E_CANCEL);
}

}  // namespace
}  // namespace kavo
