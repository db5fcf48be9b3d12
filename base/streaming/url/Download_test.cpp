/*
 * Runs real downloads against servers on the same machine and checks the bytes the servers saw,
 * the callback events in their order and the final result. One nginx instance serves files and
 * fixed statuses, four more present different TLS certificates, and a scripted server plays peers
 * that stall, reset, flood or miscount. They are started once for the suite and shared, so access
 * logs and the process's cookie store carry over from test to test. Most cases run in both forms,
 * because a synchronous and an asynchronous download report the same failure by different results
 * and return values.
 */
#include "base/streaming/url/Download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/cdn/NginxServer.h"
#include "peers/netns/SilentNameServer.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"
#include "qhl_dl2/testsupport/TLSTestPKI.h"

namespace Corvanta::URL {
namespace {

namespace fs = std::filesystem;

// Answers every question from its fields and records every response event.
class RecordingCallback : public DownloadCallback {
 public:
  explicit RecordingCallback(bool synchronous) : synchronous_(synchronous) {}

  // The answers to the download's questions. Set them before StartDownload: the request is built
  // from them there, and in an asynchronous run the URL thread reads fields such as acceptData and
  // cancel later without a lock.
  bool wantsContent = true;
  uint32_t timeoutMs = 10000;
  DownloadRange range;
  const char* method = nullptr;  // null: the default choice
  const char* body = nullptr;
  const char* contentType = nullptr;
  const char* authorization = nullptr;
  const char* ifModifiedSince = nullptr;
  const char* userAgent = "Corvanta Web Client";
  std::pair<const char*, const char*> cookie{nullptr, nullptr};
  bool noCookies = false;
  HeaderMap headers;
  bool acceptData = true;
  bool cancelAfterFirstBlock = false;
  // Not owned; the flag must outlive the download, since IsCancelled reads it while the transfer
  // runs.
  const std::atomic<bool>* cancel = nullptr;  // cancelled once this is set
  bool followRedirects = true;
  std::optional<uint64_t> maxBody;  // none: the default of every callback

  // What came back.
  std::vector<std::string> events;
  // Blocks are appended in arrival order, so the body of an asynchronous run compares with the
  // same text as that of a synchronous one.
  std::string data;
  // Counts empty and refused blocks too. IsCancelled reads it for cancelAfterFirstBlock.
  int dataCalls = 0;
  int status = 0;
  // The start value -2 tells a hook that never ran from a reported length, including 0.
  int64_t contentLength = -2;
  std::string lastModified;
  std::thread::id completionThread;

  const char* GetIfModifiedSince() override { return ifModifiedSince; }
  bool WantsContent() override { return wantsContent; }
  void OnLastModified(const char* value) override {
    lastModified = value;
    Record("last-modified");
  }
  void OnContentLength(int64_t length) override {
    contentLength = length;
    Record("content-length");
  }
  void OnResponseStarted() override { Record("started"); }
  void OnStatusCode(int s) override {
    status = s;
    Record("status " + std::to_string(s));
  }
  uint32_t GetTimeoutMs() override { return timeoutMs; }
  DownloadRange GetRange() override { return range; }
  const char* GetAuthorization() override { return authorization; }
  // An empty map is answered as null, the base class's own default, so a test without extra
  // headers takes the path of an ordinary caller.
  const HeaderMap* GetHeaders() override { return headers.empty() ? nullptr : &headers; }
  // The second condition turns true once the first OnData call has been counted, so that block is
  // always delivered before the cancel shows.
  bool IsCancelled() override { return (cancel && *cancel) || (cancelAfterFirstBlock && dataCalls > 0); }
  bool IsSynchronous() override { return synchronous_; }
  // Returns at once when OnComplete has already run, because the predicate is tested before
  // sleeping. A synchronous download calls this itself and RunToEnd calls it for an asynchronous
  // one, so both event lists end in one "wait".
  void Wait() override {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return completed_; });
    // Pushed directly because the lock is held here; Record would lock the same non-recursive
    // mutex a second time.
    events.push_back("wait");
  }
  const char* GetBody() override { return body; }
  const char* GetContentType() override { return contentType; }
  // Without a method of its own the base class chooses between POST, GET and HEAD, so the tests
  // cover that choice as well.
  const char* GetMethod() override { return method ? method : DownloadCallback::GetMethod(); }
  const char* GetUserAgent() override { return userAgent; }
  std::pair<const char*, const char*> GetCookie() override { return cookie; }
  bool GetNoCookies() override { return noCookies; }
  bool FollowsRedirects() override { return followRedirects; }
  uint64_t GetMaxBodyLength() override { return maxBody ? *maxBody : DownloadCallback::GetMaxBodyLength(); }
  // Counts and stores the block before answering, so a refused block still shows in data and
  // dataCalls.
  bool OnData(const uint8_t* bytes, uint32_t length) override {
    ++dataCalls;
    data.append(reinterpret_cast<const char*>(bytes), length);
    Record("data");
    return acceptData;
  }
  // Appends to results instead of overwriting, so a second completion would show as a size of 2.
  // Since completed_ is set last under the mutex, a thread that has returned from Wait sees
  // everything recorded before it and can read the fields without locking.
  void OnComplete(DownloadResult result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back("complete " + std::to_string(result));
    results.push_back(result);
    completionThread = std::this_thread::get_id();
    completed_ = true;
    // Notified with the lock still held: the waiter cannot leave Wait and destroy this object,
    // condition variable included, before the call has returned.
    done_.notify_all();
  }

  std::vector<DownloadResult> results;
  // -1 is no DownloadResult, so a download that never completed cannot pass for URL_OK, which is
  // 0.
  DownloadResult Result() const { return results.empty() ? static_cast<DownloadResult>(-1) : results.back(); }
  bool HasEvent(const std::string& name) const {
    for (const auto& e : events)
      if (e == name) return true;
    return false;
  }

 private:
  // Takes mutex_, so it must not be called by code that already holds it, as Wait and OnComplete
  // do.
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(event);
  }
  const bool synchronous_;
  std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_ and never set back, so one callback object serves one download.
  bool completed_ = false;
};

// Runs a download to its end in either form; true when StartDownload was.
bool RunToEnd(const std::string& url, RecordingCallback* callback) {
  // A synchronous download is over when this returns and has made its own Wait call; waiting again
  // would add a second "wait" event. When an asynchronous one was not started, no OnComplete
  // follows and waiting would block forever, hence the check of started below.
  bool started = StartDownload(url.c_str(), callback);
  if (started && !callback->IsSynchronous()) callback->Wait();
  return started;
}

int FreePort() {
  // A port that was free a moment ago; nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks an unused port at bind; getsockname then reads
  // back which one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // The port is stored in network byte order and the URLs need it in the host's.
  return ntohs(sa.sin_port);
}

// Owns the servers through static raw pointers, filled in SetUpTestSuite and deleted in
// TearDownTestSuite. All five nginx instances serve the same folder, so a file written to root_
// can be fetched over plain http and over TLS.
class UrlDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/qh-url-XXXXXX";
    root_ = new std::string(mkdtemp(pattern));
    std::ofstream(*root_ + "/small") << "twelve bytes";
    std::ofstream(*root_ + "/empty");
    {
      // The block's end closes the stream, which flushes the file before a server can be asked for
      // it.
      std::ofstream big(*root_ + "/four-mib", std::ios::binary);
      std::string block(65536, 'x');
      // 64 blocks of 65536 bytes make 4194304, which is exactly kDefaultMaxBodyLength. A
      // synchronous run with the default limit must still accept this file, so changing either
      // number changes what the tests prove.
      for (int i = 0; i < 64; ++i) big << block;
    }
    // Sparse: larger than any 32-bit length, yet takes no room.
    std::ofstream(*root_ + "/sparse");
    // 5 GiB is 5368709120; cut to 32 bits it would read as 1073741824, which the length check of
    // the HEAD test would notice.
    fs::resize_file(*root_ + "/sparse", 5ull << 30);

    std::string statuses;
    // 204 and 304 responses carry no body by the rules of HTTP. The others get one, so the status
    // test also shows that the text of an error page never reaches OnData.
    for (int code : {204, 304, 400, 403, 500})
      statuses += "location = /status/" + std::to_string(code) + " { return " + std::to_string(code) +
                  (code == 204 || code == 304 ? "" : " \"status body\"") + "; }\n";
    // Path=/ covers every path, and cookies belong to a host, not to a port. That is why a cookie
    // set here by nginx can come back in a request to the scripted server's /echo.
    statuses += "location = /set-cookie { add_header Set-Cookie \"flavour=oat; Path=/\"; return 200 \"set\"; }\n";
    statuses += "location = /set-cookie-2 { add_header Set-Cookie \"grain=rye; Path=/\"; return 200 \"set\"; }\n";
    std::string error;
    peers::NginxOptions options;
    options.root = *root_;
    options.extraServerConfig = statuses;
    options.maxSeconds = 300;
    nginx_ = peers::NginxServer::Start(options, &error).release();
    ASSERT_NE(nginx_, nullptr) << error;

    const auto& pki = qhl::testing::TLSTestPKI::Get();
    // Applies to requests built from now on, so it has to come before the first TLS download.
    SetExtraCAFile(pki.ca->CertificateFile());
    auto tls = [&](const peers::TestAuthority::Leaf& leaf, const std::string& extra) {
      peers::NginxOptions o;
      o.root = *root_;
      o.tlsCertificate = leaf.certificate;
      o.tlsKey = leaf.key;
      o.extraServerConfig = extra;
      o.maxSeconds = 300;
      std::string e;
      auto server = peers::NginxServer::Start(o, &e).release();
      // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
      // has to return a pointer.
      EXPECT_NE(server, nullptr) << e;
      return server;
    };
    // Sends an https client on to the plain http server, whose address goes into the
    // configuration; nginx_ must therefore be running already.
    tlsGood_ = tls(pki.good, "location = /down { return 302 " + nginx_->BaseUrl() + "/small; }\n");
    tlsWrongName_ = tls(pki.wrongName, "");
    tlsExpired_ = tls(pki.expired, "");
    tlsUnknownCA_ = tls(pki.unknownCA, "");
    scripted_ = new qhl::testing::ScriptedServer(300);
    ASSERT_NE(scripted_->Port(), 0u);
  }
  // Pointers that SetUpTestSuite did not reach, having stopped at an ASSERT, are still null, and
  // deleting null does nothing. root_ is set before the first ASSERT.
  static void TearDownTestSuite() {
    for (peers::NginxServer* s : {nginx_, tlsGood_, tlsWrongName_, tlsExpired_, tlsUnknownCA_}) delete s;
    delete scripted_;
    fs::remove_all(*root_);
    delete root_;
  }

  static std::string Nginx(const std::string& path) { return nginx_->BaseUrl() + path; }
  static std::string Scripted(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(scripted_->Port()) + path;
  }

  // How many bytes the scripted server's last flood handed to the kernel
  // before the client stopped reading (-1: it is still being sent).
  static long long FloodSent() {
    // Asks up to 200 times with 50 ms between, about ten seconds in all, because the server may
    // still be stuck in its send when the client has gone. An answer of -1 keeps the loop going.
    long long sent = -1;
    for (int i = 0; i < 200 && sent < 0; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // A new callback per question: data is appended to, so a reused one would run the answers
      // together. Being synchronous, it holds the number as soon as StartDownload returns.
      RecordingCallback asked(true);
      // A question that fails gives -1 at once, which the callers' check for at least 0 turns into
      // a test failure.
      if (!StartDownload(Scripted("/m/flooded/0").c_str(), &asked)) return -1;
      sent = std::stoll(asked.data);
    }
    return sent;
  }

  // The request the scripted server saw, as it echoed it back.
  static std::string Echo(RecordingCallback& callback) {
    // Pass a callback that has not been used yet, since its data must hold this one echo alone.
    // Either form works, as RunToEnd waits where needed.
    EXPECT_TRUE(RunToEnd(Scripted("/echo"), &callback));
    EXPECT_EQ(callback.Result(), URL_OK);
    return callback.data;
  }

  static std::string* root_;
  static peers::NginxServer* nginx_;
  static peers::NginxServer* tlsGood_;
  static peers::NginxServer* tlsWrongName_;
  static peers::NginxServer* tlsExpired_;
  static peers::NginxServer* tlsUnknownCA_;
  static qhl::testing::ScriptedServer* scripted_;
};

std::string* UrlDownloadTest::root_;
peers::NginxServer* UrlDownloadTest::nginx_;
peers::NginxServer* UrlDownloadTest::tlsGood_;
peers::NginxServer* UrlDownloadTest::tlsWrongName_;
peers::NginxServer* UrlDownloadTest::tlsExpired_;
peers::NginxServer* UrlDownloadTest::tlsUnknownCA_;
qhl::testing::ScriptedServer* UrlDownloadTest::scripted_;

// One way to configure the callback and the texts that must, or must not, occur in the echoed
// request. The function pointer means that a case's lambda cannot capture. Texts that begin with a
// line break match a field name only at the start of a line.
struct RequestCase {
  const char* name;
  void (*configure)(RecordingCallback&);
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST_F(UrlDownloadTest, RequestIsBuiltFromTheCallbacksAnswers) {
  // The texts are compared byte for byte, so the spelling counts: "Content-type:" would not match
  // "Content-Type:". An absent text proves that a field was left out altogether, or that a
  // replaced one was not sent a second time.
  const RequestCase cases[] = {
      {"defaults",
       [](RecordingCallback&) {},
       {"GET /echo HTTP/1.1\r\n", "\r\nUser-Agent: Corvanta Web Client\r\n"},
       {"Range:", "Cookie:", "Authorization:", "Content-type:", "If-Modified-Since:"}},
      {"body with the default method",
       [](RecordingCallback& c) { c.body = "{\"a\":1}"; },
       {"POST /echo HTTP/1.1\r\n", "\r\nContent-type: text/html\r\n", "\r\n\r\n{\"a\":1}\r\n"},
       {"Expect:"}},
      {"body with GET is not sent",
       [](RecordingCallback& c) {
         // A body alone would turn the default method into POST. Naming GET takes precedence, and
         // the body is then left out together with the fields that describe it.
         c.body = "dropped";
         c.method = "GET";
       },
       {"GET /echo HTTP/1.1\r\n"},
       {"dropped", "Content-type:", "Content-Length:"}},
      {"PUT with a content type",
       [](RecordingCallback& c) {
         // PUT has to be named, since the default choice yields only POST, GET or HEAD.
         c.method = "PUT";
         c.body = "x";
         c.contentType = "application/json";
       },
       {"PUT /echo HTTP/1.1\r\n", "\r\nContent-type: application/json\r\n", "\r\n\r\nx\r\n"},
       {}},
      {"range",
       [](RecordingCallback& c) {
         // Both ends are inclusive, so this asks for 100 bytes.
         c.range = {0, 99};
       },
       {"\r\nRange: bytes=0-99\r\n"},
       {}},
      {"large range",
       [](RecordingCallback& c) {
         // Beyond 32 bits: cut short, 5000000000 would be sent as 705032704.
         c.range = {5000000000, 5000000099};
       },
       {"\r\nRange: bytes=5000000000-5000000099\r\n"},
       {}},
      {"extra header replaces the user agent",
       [](RecordingCallback& c) {
         // Replaces the field that GetUserAgent supplies, because extra headers are set last.
         c.headers = {{"User-Agent", "other"}, {"PID", "42"}};
       },
       {"\r\nUser-Agent: other\r\n", "\r\nPID: 42\r\n"},
       {"Corvanta Web Client"}},
      {"empty user agent", [](RecordingCallback& c) { c.userAgent = ""; }, {"\r\nUser-Agent:\r\n"}, {"Corvanta"}},
      {"no user agent", [](RecordingCallback& c) { c.userAgent = nullptr; }, {}, {"User-Agent"}},
      {"cookie pair",
       [](RecordingCallback& c) {
         c.cookie = {"name", "value"};
       },
       {"\r\nCookie: name=value\r\n"},
       {}},
      {"cookie without a value",
       [](RecordingCallback& c) {
         // A name without a value sends no Cookie field at all, rather than an empty "name=".
         c.cookie = {"name", nullptr};
       },
       {},
       {"Cookie:"}},
      {"authorization", [](RecordingCallback& c) { c.authorization = "token"; }, {"\r\nAuthorization: token\r\n"}, {}},
      {"empty authorization", [](RecordingCallback& c) { c.authorization = ""; }, {}, {"Authorization"}},
      {"if-modified-since",
       [](RecordingCallback& c) { c.ifModifiedSince = "Tue, 01 Dec 2026 10:00:00 GMT"; },
       {"\r\nIf-Modified-Since: Tue, 01 Dec 2026 10:00:00 GMT\r\n"},
       {}},
  };
  for (const auto& c : cases) {
    for (bool synchronous : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (synchronous ? " (synchronous)" : " (asynchronous)"));
      RecordingCallback callback(synchronous);
      // Keeps cookies that other tests left in the store out of the request; "defaults" would
      // otherwise find a Cookie field. The pair from GetCookie is sent all the same.
      callback.noCookies = true;
      c.configure(callback);
      std::string request = Echo(callback);
      for (const auto& text : c.present) EXPECT_NE(request.find(text), std::string::npos) << request;
      for (const auto& text : c.absent) EXPECT_EQ(request.find(text), std::string::npos) << request;
    }
  }
}

TEST_F(UrlDownloadTest, HeadRequestWhenNoContentIsWanted) {
  RecordingCallback callback(true);
  callback.wantsContent = false;
  // The 5 GiB file makes a wrong method obvious: a GET would go past the default body limit and
  // end with URL_REFUSED.
  EXPECT_TRUE(RunToEnd(Nginx("/sparse"), &callback));
  EXPECT_EQ(callback.Result(), URL_OK);
  // A length beyond 32 bits arrives whole.
  EXPECT_EQ(callback.contentLength, int64_t(5) << 30);
  // Even without a body a synchronous run makes its one OnData call, here with length 0.
  EXPECT_EQ(callback.dataCalls, 1);
  EXPECT_TRUE(callback.data.empty());
  EXPECT_NE(nginx_->WaitForAccessLog(1).find("\"HEAD /sparse HTTP/1.1\""), std::string::npos);
}

TEST_F(UrlDownloadTest, RequestsThatCannotBeMadeCallNothingBack) {
  struct Case {
    const char* name;
    std::string url;
    DownloadRange range;
    HeaderMap headers;
  };
  // The first range ends one byte before it starts. The last case, if it were let through, would
  // add X-Injected as a field of its own to the request.
  const Case cases[] = {
      {"range ends before it starts", Nginx("/small"), {100, 99}, {}},
      {"no scheme", "127.0.0.1/small", {}, {}},
      {"no host", "http://", {}, {}},
      {"header value with a line break", Nginx("/small"), {}, {{"X-A", "1\r\nX-Injected: 2"}}},
  };
  for (const auto& c : cases) {
    for (bool synchronous : {true, false}) {
      SCOPED_TRACE(c.name);
      RecordingCallback callback(synchronous);
      callback.range = c.range;
      callback.headers = c.headers;
      EXPECT_FALSE(StartDownload(c.url.c_str(), &callback));
      // Empty means that not even Wait was called, which would have left a "wait" event.
      EXPECT_TRUE(callback.events.empty());
    }
  }
}

TEST_F(UrlDownloadTest, StatusesMapOntoResults) {
  struct Case {
    std::string path;
    int status;
    DownloadResult result;
  };
  const Case cases[] = {
      {"/status/304", 304, URL_NOT_MODIFIED}, {"/status/400", 400, URL_BAD_REQUEST},
      {"/status/403", 403, URL_FORBIDDEN},    {"/missing", 404, URL_NOT_FOUND},
      {"/status/500", 500, URL_FAILED},
  };
  for (const auto& c : cases) {
    for (bool synchronous : {true, false}) {
      SCOPED_TRACE(c.path + (synchronous ? " (synchronous)" : " (asynchronous)"));
      RecordingCallback callback(synchronous);
      bool started = RunToEnd(Nginx(c.path), &callback);
      // False from a synchronous run says that no body was delivered; true from an asynchronous
      // one says only that the URL thread took the download over.
      EXPECT_EQ(started, !synchronous);
      // HandleResponse completes right after the status, so no "started", header or data event may
      // appear. A 404, for example, gives "status 404", "complete 3", "wait".
      std::vector<std::string> expected = {"status " + std::to_string(c.status), "complete " + std::to_string(c.result),
                                           "wait"};
      EXPECT_EQ(callback.events, expected);
    }
  }
}

TEST_F(UrlDownloadTest, SynchronousEmptyBodyIsOneZeroLengthBlock) {
  for (const std::string path : {"/empty", "/status/204"}) {
    SCOPED_TRACE(path);
    RecordingCallback callback(true);
    EXPECT_TRUE(StartDownload(Nginx(path).c_str(), &callback));
    std::vector<std::string> expected = {"status " + std::string(path == "/empty" ? "200" : "204"), "started"};
    // A 204 response comes without a Content-Length, so its hook is expected for the empty file
    // alone.
    if (path == "/empty") expected.push_back("content-length");
    // nginx adds Last-Modified only to files.
    for (const auto& e : callback.events)
      if (e == "last-modified") expected.push_back("last-modified");
    expected.insert(expected.end(), {"data", "complete 0", "wait"});
    std::vector<std::string> events = callback.events;
    // The platform orders the header hooks; compare them as a set.
    std::sort(events.begin() + 2, events.end() - 3);
    // The first two and the last three events keep their places, as their order is part of the
    // contract. What is sorted is the header hooks between them: those of /empty, and none for
    // /status/204.
    std::sort(expected.begin() + 2, expected.end() - 3);
    EXPECT_EQ(events, expected);
    EXPECT_EQ(callback.dataCalls, 1);
    EXPECT_TRUE(callback.data.empty());
  }
}

TEST_F(UrlDownloadTest, SynchronousBodyArrivesWholeInOneBlock) {
  RecordingCallback callback(true);
  EXPECT_TRUE(StartDownload(Nginx("/four-mib").c_str(), &callback));
  EXPECT_EQ(callback.Result(), URL_OK);
  EXPECT_EQ(callback.dataCalls, 1);
  // The body is exactly as long as the default limit, so this also shows that the limit itself is
  // still allowed.
  EXPECT_EQ(callback.data.size(), 4u << 20);
  EXPECT_EQ(callback.contentLength, int64_t(4) << 20);
  EXPECT_FALSE(callback.lastModified.empty());
}

// HTTP field names have no fixed case, and HandleResponse compares them without regard to it. An
// exact comparison would lose both hooks here.
TEST_F(UrlDownloadTest, LowerCaseHeaderNamesStillReachTheirHooks) {
  for (bool synchronous : {true, false}) {
    RecordingCallback callback(synchronous);
    RunToEnd(Scripted("/lower-length"), &callback);
    EXPECT_EQ(callback.Result(), URL_OK);
    EXPECT_EQ(callback.contentLength, 4);
    EXPECT_EQ(callback.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
  }
}

// A Content-Length that is not one plain decimal number frames the body by
// a guess: such a response fails rather than ending as complete with what
// the guess let through. (Values libcurl refuses itself end as its other
// failures do.)
TEST_F(UrlDownloadTest, MalformedContentLengthFails) {
  // Equal to 0xf4243, so the hexadecimal case below names the true size and must fail for its form
  // alone.
  constexpr size_t kSize = 1000003;
  struct Case {
    const char* value;  // %-escaped for the path
    DownloadResult synchronous, asynchronous;
  };
  // "1000abc" and "1000 1000003" (%20 is a space) begin with a usable number and must not be read
  // as 1000; the row of nines does not fit 64 bits. Spaces around a single number are allowed.
  // "-1" and the empty value are refused by libcurl itself, which a synchronous run reports as
  // URL_NO_CONNECTION like any other transport error.
  const Case cases[] = {
      {"0xf4243", URL_FAILED, URL_FAILED},
      {"1000abc", URL_FAILED, URL_FAILED},
      {"1000%201000003", URL_FAILED, URL_FAILED},
      {"99999999999999999999", URL_FAILED, URL_FAILED},
      {"-1", URL_NO_CONNECTION, URL_FAILED},
      {"", URL_NO_CONNECTION, URL_FAILED},
      {"1000003", URL_OK, URL_OK},
      {"%201000003%20", URL_OK, URL_OK},
  };
  for (const Case& c : cases) {
    for (bool synchronous : {true, false}) {
      SCOPED_TRACE(std::string(c.value) + (synchronous ? " (synchronous)" : " (asynchronous)"));
      RecordingCallback callback(synchronous);
      // The path names the size of the body first and then the length the response is to claim.
      RunToEnd(Scripted("/m/length/" + std::to_string(kSize) + "/" + c.value), &callback);
      const DownloadResult expected = synchronous ? c.synchronous : c.asynchronous;
      EXPECT_EQ(callback.Result(), expected);
      EXPECT_EQ(callback.results.size(), 1u);
      if (expected == URL_OK) {
        EXPECT_EQ(callback.data.size(), kSize);
      }
    }
  }
  // Two lengths that disagree are no length either.
  for (bool synchronous : {true, false}) {
    RecordingCallback callback(synchronous);
    RunToEnd(Scripted("/two-lengths"), &callback);
    EXPECT_EQ(callback.Result(), URL_FAILED);
  }
}

TEST_F(UrlDownloadTest, RefusedDataEndsTheDownload) {
  for (bool synchronous : {true, false}) {
    RecordingCallback callback(synchronous);
    callback.acceptData = false;
    bool started = RunToEnd(Nginx("/four-mib"), &callback);
    EXPECT_EQ(started, !synchronous);
    EXPECT_EQ(callback.Result(), URL_REFUSED);
    // A synchronous run has just the one call to make; an asynchronous one must not deliver
    // another block after the refusal.
    EXPECT_EQ(callback.dataCalls, 1);
    EXPECT_EQ(callback.results.size(), 1u);
  }
}

// A callback that sets no limit of its own has the default one, which fits a
// small answer.
TEST_F(UrlDownloadTest, SynchronousBodyStopsAtTheCallbacksLimit) {
  // Far more than loopback's socket buffers hold, so a client that stops
  // reading leaves most of it unsent.
  constexpr uint64_t kFlood = 256u << 20;
  // The empty optional leaves the default limit of 4 MiB in force. Both limits are far below the
  // 256 MiB on offer.
  for (const std::optional<uint64_t> limit : {std::optional<uint64_t>(64 * 1024), std::optional<uint64_t>()})
    for (const char* mode : {"flood", "flood-unframed"}) {
      SCOPED_TRACE(std::string(mode) + (limit ? ", a limit of its own" : ", the default limit"));
      RecordingCallback callback(true);
      callback.maxBody = limit;
      EXPECT_FALSE(
          StartDownload(Scripted("/m/" + std::string(mode) + "/" + std::to_string(kFlood)).c_str(), &callback));
      EXPECT_EQ(callback.Result(), URL_REFUSED);
      EXPECT_EQ(callback.status, 200);
      // A body that is too long is not handed over in part: OnData never runs, although the status
      // was already reported as 200.
      EXPECT_EQ(callback.dataCalls, 0);
      const long long sent = FloodSent();
      EXPECT_GE(sent, 0) << "the flood never ended";
      // An eighth is 32 MiB, which leaves ample room for socket buffers but would be passed if the
      // client read on to the end.
      EXPECT_LT(sent, static_cast<long long>(kFlood / 8));
    }
  // Within the limit the body still arrives whole, in one block.
  RecordingCallback fits(true);
  // Exactly the length of the file, so a body that just fills the limit is accepted.
  fits.maxBody = 4u << 20;
  EXPECT_TRUE(StartDownload(Nginx("/four-mib").c_str(), &fits));
  EXPECT_EQ(fits.dataCalls, 1);
  EXPECT_EQ(fits.data.size(), 4u << 20);
}

TEST_F(UrlDownloadTest, AsynchronousDownloadStreamsBlocksAndStopsWhenCancelled) {
  RecordingCallback whole(false);
  ASSERT_TRUE(RunToEnd(Nginx("/four-mib"), &whole));
  EXPECT_EQ(whole.Result(), URL_OK);
  EXPECT_EQ(whole.data.size(), 4u << 20);
  // More than one block shows that the body was passed on as it came and not collected first.
  EXPECT_GT(whole.dataCalls, 1);

  RecordingCallback cancelled(false);
  cancelled.cancelAfterFirstBlock = true;
  ASSERT_TRUE(RunToEnd(Nginx("/four-mib"), &cancelled));
  // The block was accepted, and still the download stops there.
  EXPECT_EQ(cancelled.Result(), URL_CANCELLED);
  // IsCancelled is asked after every block, so the cancel takes effect before a second one is
  // delivered.
  EXPECT_EQ(cancelled.dataCalls, 1);
  EXPECT_EQ(cancelled.results.size(), 1u);
}

// A cancel also ends a transfer that is still waiting for its answer, so
// whoever stops it need not wait out the time-out.
TEST_F(UrlDownloadTest, ACancelEndsATransferThatWaitsForItsAnswer) {
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    std::atomic<bool> cancel{false};
    RecordingCallback callback(synchronous);
    // Far above the five seconds allowed below, so a run that ends in time was ended by the cancel
    // and not by the time-out.
    callback.timeoutMs = 30000;
    callback.cancel = &cancel;
    // A synchronous run blocks this thread, so another one has to set the flag. The 300 ms let the
    // request reach the stalling server first.
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    RunToEnd(Scripted("/stall"), &callback);
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread refers to cancel and must be joined before that goes out of scope; destroying a
    // joinable std::thread would also end the process.
    canceller.join();
    EXPECT_EQ(callback.Result(), URL_CANCELLED);
    EXPECT_EQ(callback.results.size(), 1u);
    // IsCancelled is asked about once a second, so the end is due shortly after 300 ms plus that
    // second; the rest is margin for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(UrlDownloadTest, TransportFailuresMapOntoResults) {
  struct Case {
    const char* name;
    std::string url;
    DownloadResult synchronous, asynchronous;
  };
  // Every synchronous entry is URL_NO_CONNECTION, as that form does not tell transport errors
  // apart. The asynchronous form has codes of its own for a time-out, a lost connection and an
  // unresolved name, while a refused connection and a failed TLS handshake share URL_FAILED.
  const Case cases[] = {
      {"refused connection", "http://127.0.0.1:" + std::to_string(FreePort()) + "/x", URL_NO_CONNECTION, URL_FAILED},
      {"no answer in time", Scripted("/stall"), URL_NO_CONNECTION, URL_TIMEOUT},
      {"reset", Scripted("/reset"), URL_NO_CONNECTION, URL_NO_CONNECTION},
      {"body cut short", Scripted("/truncated"), URL_NO_CONNECTION, URL_NO_CONNECTION},
      {"body stops coming", Scripted("/m/stall-body/65536"), URL_NO_CONNECTION, URL_TIMEOUT},
      // A label longer than 63 characters fails in the resolver before any query is sent.
      {"name that does not resolve", "http://" + std::string(64, 'a') + ".invalid/x", URL_NO_CONNECTION,
       URL_HOST_NOT_FOUND},
      {"TLS with a wrong name", tlsWrongName_->BaseUrl() + "/small", URL_NO_CONNECTION, URL_FAILED},
      {"TLS with an expired certificate", tlsExpired_->BaseUrl() + "/small", URL_NO_CONNECTION, URL_FAILED},
      {"TLS from an unknown authority", tlsUnknownCA_->BaseUrl() + "/small", URL_NO_CONNECTION, URL_FAILED},
  };
  for (const auto& c : cases) {
    for (bool synchronous : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (synchronous ? " (synchronous)" : " (asynchronous)"));
      RecordingCallback callback(synchronous);
      // Short, because the two cases that stall wait it out in both forms.
      callback.timeoutMs = 500;
      bool started = RunToEnd(c.url, &callback);
      // An asynchronous start succeeds even for these servers: connecting happens later, on the
      // URL thread, and the failure arrives through OnComplete.
      EXPECT_EQ(started, !synchronous);
      EXPECT_EQ(callback.Result(), synchronous ? c.synchronous : c.asynchronous);
      EXPECT_EQ(callback.results.size(), 1u);
    }
  }
}

// The time-out is the time without data: a body that keeps coming over a
// slow link arrives whole however long it takes.
// libcurl looks names up on a thread of its own, which it would wait for when
// the time-out ends the transfer: as long as the system's resolver waits for
// an answer that never comes (seconds per name server).
TEST_F(UrlDownloadTest, ANameLookupNoOneAnswersEndsAtTheTimeOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network";
  std::string error;
  const std::string outcome = peers::RunWhereNoNameIsAnswered(
      [] {
        RecordingCallback callback(true);
        callback.timeoutMs = 1000;
        const auto start = std::chrono::steady_clock::now();
        RunToEnd("http://cdn.test/product/config", &callback);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The findings travel back as one text, such as "8 1.002000", which is taken apart below.
        return std::to_string(callback.Result()) + " " + std::to_string(seconds);
      },
      60, &error);
  ASSERT_FALSE(outcome.empty()) << error;
  std::istringstream in(outcome);
  int result = -1;
  double seconds = 0;
  in >> result >> seconds;
  // A synchronous run reports its time-out as a lost connection; URL_TIMEOUT is for asynchronous
  // ones.
  EXPECT_EQ(result, URL_NO_CONNECTION);
  // The time-out is one second. Waiting for the resolver as well would take seconds more, so half
  // a second of margin is enough to tell the two apart.
  EXPECT_LT(seconds, 1.5);
}

TEST_F(UrlDownloadTest, SlowBodyThatKeepsArrivingIsNotTimedOut) {
  constexpr size_t kSize = 256 * 1024;  // 8 KiB every 50 ms: over one and a half seconds
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    RecordingCallback callback(synchronous);
    // Ten times the 50 ms pause between blocks but less than a third of the whole 1.6 seconds (32
    // blocks), so a limit on the total time would fail here.
    callback.timeoutMs = 500;
    RunToEnd(Scripted("/m/slow/" + std::to_string(kSize)), &callback);
    EXPECT_EQ(callback.Result(), URL_OK);
    EXPECT_EQ(callback.data.size(), kSize);
  }
}

// The certificate comes from the test authority that SetExtraCAFile added. Success here shows that
// this setting works, so the TLS failures of the other servers are not simply due to its absence.
TEST_F(UrlDownloadTest, TrustedTlsServerDelivers) {
  for (bool synchronous : {true, false}) {
    RecordingCallback callback(synchronous);
    RunToEnd(tlsGood_->BaseUrl() + "/small", &callback);
    EXPECT_EQ(callback.Result(), URL_OK);
    EXPECT_EQ(callback.data, "twelve bytes");
  }
}

TEST_F(UrlDownloadTest, RedirectsAreBounded) {
  struct Case {
    const char* name;
    std::string url;
    DownloadResult result;
    int status;
    std::string data;
  };
  // The expected data starts with a zero byte, so its length of 8 is given explicitly; a string
  // built from the pointer alone would be empty. For the redirects that are not completed, the
  // status is that of the last redirect seen.
  const Case cases[] = {
      {"followed", Scripted("/hop"), URL_OK, 200, std::string("\x00\x07\x0e\x15\x1c\x23\x2a\x31", 8)},
      {"endless", Scripted("/loop"), URL_FAILED, 302, ""},
      {"from https down to http", tlsGood_->BaseUrl() + "/down", URL_FAILED, 302, ""},
  };
  for (const auto& c : cases) {
    for (bool synchronous : {true, false}) {
      SCOPED_TRACE(c.name);
      RecordingCallback callback(synchronous);
      RunToEnd(c.url, &callback);
      EXPECT_EQ(callback.Result(), c.result);
      EXPECT_EQ(callback.status, c.status);
      EXPECT_EQ(callback.data, c.data);
    }
  }
  for (bool synchronous : {true, false}) {
    RecordingCallback callback(synchronous);
    // With following switched off the 302 is an ordinary status outside 2xx, which has no result
    // of its own and becomes URL_FAILED.
    callback.followRedirects = false;
    RunToEnd(Scripted("/hop"), &callback);
    EXPECT_EQ(callback.Result(), URL_FAILED) << "a redirect not followed ends the download";
    EXPECT_EQ(callback.status, 302);
    EXPECT_TRUE(callback.data.empty());
  }
  // The plain-http target of the refused redirect was never asked.
  EXPECT_EQ(nginx_->ReadAccessLog().find("GET /small"), std::string::npos);
}

// libcurl reads the body of a redirect it follows and throws it away, for as
// long as the peer sends it, many buffers between two looks at it: one that
// says it runs on for a TiB is not read at all, whatever the build's speed
// (the server gets no further than what the sockets' buffers take).
TEST_F(UrlDownloadTest, TheBodyOfAFollowedRedirectIsReadOnlySoFar) {
  constexpr uint64_t kFlood = 256u << 20;
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    RecordingCallback callback(synchronous);
    RunToEnd(Scripted("/m/redirect-flood/" + std::to_string(kFlood)), &callback);
    EXPECT_EQ(callback.Result(), URL_FAILED);
    // The redirect's own status is reported, as the run ends there and its target is never
    // reached.
    EXPECT_EQ(callback.status, 302);
    EXPECT_TRUE(callback.data.empty());
    const long long sent = FloodSent();
    EXPECT_GE(sent, 0) << "the flood never ended";
    EXPECT_LT(sent, static_cast<long long>(kFlood / 8));
  }
}

TEST_F(UrlDownloadTest, CookiesAreKeptUnlessTheCallbackRefusesThem) {
  // Receives grain=rye while refusing cookies. It runs before the sender below, so the cookie
  // would show in the sender's request had it been stored.
  RecordingCallback refuser(true);
  refuser.noCookies = true;
  ASSERT_TRUE(RunToEnd(Nginx("/set-cookie-2"), &refuser));
  RecordingCallback setter(true);
  ASSERT_TRUE(RunToEnd(Nginx("/set-cookie"), &setter));

  RecordingCallback sender(true);
  std::string request = Echo(sender);
  EXPECT_NE(request.find("flavour=oat"), std::string::npos) << request;
  EXPECT_EQ(request.find("grain=rye"), std::string::npos) << request;

  // The other direction: flavour=oat is in the store by now, yet a callback that refuses cookies
  // must not send it.
  RecordingCallback withheld(true);
  withheld.noCookies = true;
  EXPECT_EQ(Echo(withheld).find("flavour"), std::string::npos);
}

TEST_F(UrlDownloadTest, LoopbackIsNeverProxied) {
  // Nothing listens on this port, so a request that did go to the proxy would fail.
  std::string deadProxy = "http://127.0.0.1:" + std::to_string(FreePort());
  setenv("http_proxy", deadProxy.c_str(), 1);
  // Names some other host, so the environment gives loopback no exemption and the download has to
  // make it itself.
  setenv("no_proxy", "example.invalid", 1);
  for (bool synchronous : {true, false}) {
    RecordingCallback callback(synchronous);
    RunToEnd(Nginx("/small"), &callback);
    EXPECT_EQ(callback.Result(), URL_OK);
  }
  // The environment belongs to the whole process; left in place, the dead proxy would be seen by
  // later tests.
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

TEST_F(UrlDownloadTest, AsynchronousDownloadsShareOneThread) {
  constexpr int kCount = 8;
  // Held by pointer because a callback contains a mutex and cannot be moved, and the URL thread
  // needs its address to stay the same until OnComplete.
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < kCount; ++i) {
    callbacks.push_back(std::make_unique<RecordingCallback>(false));
    // All are started before the first is waited for, with large and small files taking turns, so
    // that several can be under way at once.
    ASSERT_TRUE(StartDownload(Nginx(i % 2 ? "/four-mib" : "/small").c_str(), callbacks.back().get()));
  }
  std::set<std::thread::id> threads;
  for (auto& callback : callbacks) {
    callback->Wait();
    EXPECT_EQ(callback->Result(), URL_OK);
    threads.insert(callback->completionThread);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// With the cache that stores nothing installed (twice: the second does
// nothing), a changed resource comes back changed in either form, and no
// file appears in the user's cache folder.
TEST_F(UrlDownloadTest, InstalledUrlCacheStoresNothing) {
  const std::string home = *root_ + "/home";
  fs::create_directories(home + "/.cache");
  const char* oldHome = std::getenv("HOME");
  // Copied because setenv may invalidate the text getenv returned. From here on oldHome is used
  // only to tell whether HOME was set at all.
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  // Holds only as long as no earlier test in this process has called InstallURLCache.
  EXPECT_FALSE(IsURLCacheInstalled());
  InstallURLCache();
  InstallURLCache();
  EXPECT_TRUE(IsURLCacheInstalled());
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    // With equal lengths, and with writes so close together that Last-Modified, which counts whole
    // seconds, may not differ, a stored copy would show by its text alone.
    for (const char* text : {"first bytes.", "other bytes!"}) {  // the same length
      std::ofstream(*root_ + "/changing") << text;
      RecordingCallback callback(synchronous);
      ASSERT_TRUE(RunToEnd(Nginx("/changing"), &callback));
      EXPECT_EQ(callback.Result(), URL_OK);
      EXPECT_EQ(callback.data, text);
    }
  }
  EXPECT_TRUE(fs::is_empty(home + "/.cache"));
  // The one entry is the .cache folder created above, so nothing was written beside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  unsetenv("XDG_CACHE_HOME");
  if (oldHome)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(UrlDownloadTest, SynchronousDownloadsOnOneThreadReuseTheConnection) {
  // A server of its own, so that its access log holds just the three requests made here.
  peers::NginxOptions options;
  options.root = *root_;
  std::string error;
  auto server = peers::NginxServer::Start(options, &error);
  ASSERT_NE(server, nullptr) << error;
  // Each round has a new callback; what lasts between them is the thread's easy handle, whose open
  // connections survive curl_easy_reset.
  for (int i = 0; i < 3; ++i) {
    RecordingCallback callback(true);
    ASSERT_TRUE(StartDownload((server->BaseUrl() + "/small").c_str(), &callback));
  }
  // Every line ends in the connection's serial number and the request's number on it.
  std::istringstream log(server->WaitForAccessLog(3));
  std::string line;
  // Each tail is the text after the last space but one, which is the line's final two fields: a
  // line ending in "... 7 3" gives "7 3", connection 7 and its third request.
  std::vector<std::string> tails;
  while (std::getline(log, line)) tails.push_back(line.substr(line.rfind(' ', line.rfind(' ') - 1) + 1));
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_EQ(tails[0].substr(0, tails[0].find(' ')), tails[2].substr(0, tails[2].find(' ')));
  // Being number 3 on the connection that the first request used means that the second one went
  // over it too.
  EXPECT_EQ(tails[2].substr(tails[2].find(' ') + 1), "3");
}

}  // namespace
}  // namespace Corvanta::URL
