#include "src/BootstrapperAnalytics/AnalyticsRequest.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "peers/proxy/LoopbackProxy.h"
#include "src/BootstrapperAnalytics/SystemProxy.h"
#include "src/BootstrapperAnalytics/UrlEncode.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperAnalytics/testsupport/StandardOutput.h"

namespace qha::analytics::http {
namespace {

using AnalyticsRequestTest = qha::analytics::testing::AnalyticsTestbed;

int32_t SendAndGetStatus(AnalyticsRequest& request) {
  int32_t status = -1;
  request.Send([&status](std::shared_ptr<Response> response) { status = response->GetStatusCode(); });
  return status;
}

TEST_F(AnalyticsRequestTest, ABodyWithoutContentTypeIsSentAsPlainTextAndTheFirstHeaderValueWins) {
  auto& collector = StartCollector();
  AnalyticsRequest request(collector.Url("/submit/QHAV_APP"), 1);
  request.SetHeader("ir-exchange", "BIAPI");
  request.SetHeader("ir-exchange", "other");
  const std::string body("\x08\x05\x00\x1A", 4);
  request.SetBody(body.data(), static_cast<int32_t>(body.size()), "");
  EXPECT_EQ(SendAndGetStatus(request), 200);

  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/submit/QHAV_APP");
  EXPECT_EQ(requests[0].Header("ir-exchange"), "BIAPI");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Bootstrapper/1.15.0.2916");
  EXPECT_EQ(requests[0].body, body);
}

TEST_F(AnalyticsRequestTest, MethodsAreSentByTheirText) {
  auto& collector = StartCollector();
  for (int method : {0, 1, 7}) {
    AnalyticsRequest request(collector.Url("/m"), method);
    SendAndGetStatus(request);
  }
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].requestLine, "GET /m HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "POST /m HTTP/1.1");
  EXPECT_EQ(requests[2].requestLine, "Unknown HTTP Request /m HTTP/1.1");
}

TEST_F(AnalyticsRequestTest, AnErrorStatusCompletesTheTransferOnceWithoutRetry) {
  peers::CollectorOptions options;
  options.status = 500;
  auto& collector = StartCollector(options);
  auto [result, status] = PerformRequest(collector.Url("/collect"), nullptr, "POST", {}, "", 0, 1, "a=1", 3);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(collector.Requests().size(), 1u);
}

// The collectors are outside servers (the BI and measurement ones over plain
// HTTP): nothing of an answer but its status may reach the program's output.
TEST_F(AnalyticsRequestTest, NothingOfAnAnswerButItsStatusIsKept) {
  peers::CollectorOptions large;
  large.bodyBytes = 4 << 20;
  auto& collector = StartCollector(large);
  std::vector<int32_t> statuses;
  std::pair<int, int32_t> direct;
  std::string written;
  {
    // Checks wait until the output is back: a failure's message would go into it.
    testing::StandardOutput output(testing::StandardOutput::kCapture);
    for (int i = 0; i < 4; ++i) {
      AnalyticsRequest request(collector.Url("/collect"), 1);
      request.SetBody("a=1", 3, "");
      statuses.push_back(SendAndGetStatus(request));
    }
    direct = PerformRequest(collector.Url("/collect"), nullptr, "GET", {}, "", 0, 1, nullptr, 0);
    written = output.Written();
  }
  EXPECT_EQ(statuses, (std::vector<int32_t>{200, 200, 200, 200}));
  EXPECT_EQ(direct, std::make_pair(int(CURLE_OK), int32_t(200)));
  EXPECT_EQ(written.size(), 0u);
  EXPECT_EQ(collector.Requests().size(), 5u);
}

TEST_F(AnalyticsRequestTest, ACollectorThatIsDownOrNeverAnswersEndsWithoutAStatus) {
  http::SetTransferLimits({500, 500});
  peers::CollectorOptions holding;
  holding.holdMs = 20000;
  auto& slow = StartCollector(holding);
  const std::string slowUrl = slow.Url("/data");
  auto [slowResult, slowStatus] = PerformRequest(slowUrl, nullptr, "POST", {}, "", 0, 1, "x", 1);
  EXPECT_EQ(slowResult, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(slowStatus, 0);
  EXPECT_EQ(slow.WaitForRequests(1).size(), 1u);

  slow.Stop();
  auto [downResult, downStatus] = PerformRequest(slowUrl, nullptr, "POST", {}, "", 0, 3, "x", 1);
  EXPECT_EQ(downResult, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(downStatus, 0);
}

// The program's proxy lookup sends loopback and no_proxy targets direct;
// libcurl must not apply the environment's proxy to them behind its back.
TEST_F(AnalyticsRequestTest, ADirectAnswerOfTheProxyLookupIsNotOverruledByTheEnvironment) {
  auto& collector = StartCollector();
  const char* saved = std::getenv("http_proxy");
  const std::string previous = saved ? saved : "";
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto [result, status] = PerformRequest(collector.Url("/collect"), nullptr, "POST", {}, "", 0, 1, "a=1", 3);
  if (saved)
    setenv("http_proxy", previous.c_str(), 1);
  else
    unsetenv("http_proxy");
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST_F(AnalyticsRequestTest, ANegativeBodyLengthSendsNoBody) {
  auto& collector = StartCollector();
  auto [result, status] = PerformRequest(collector.Url("/x"), nullptr, "POST", {}, "", 0, 1, "abc", -1);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 200);
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(AnalyticsRequestTest, ZeroAttemptsMakeNoTransfer) {
  auto& collector = StartCollector();
  auto [result, status] = PerformRequest(collector.Url("/x"), nullptr, "GET", {}, "", 0, 0, nullptr, 0);
  EXPECT_EQ(result, CURL_LAST);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(collector.Requests().empty());
}

TEST_F(AnalyticsRequestTest, TheConfigureCallbackSeesTheHandleBeforeTheTransfer) {
  auto& collector = StartCollector();
  curl_slist* extra = curl_slist_append(nullptr, "X-Geo: 1");
  auto [result, status] = PerformRequest(
      collector.Url("/geo"), [extra](CURL* handle) { curl_easy_setopt(handle, CURLOPT_HTTPHEADER, extra); }, "GET",
      {{"Ignored", "yes"}}, "GeoAgent", 5, 1, nullptr, 0);
  curl_slist_free_all(extra);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 200);
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-Geo"), "1");
  EXPECT_FALSE(requests[0].Header("Ignored"));
  EXPECT_EQ(requests[0].Header("User-Agent"), "GeoAgent");
}

class ProxyEnvironment {
 public:
  ProxyEnvironment(const char* http, const char* https, const char* noProxy) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    if (http) ::setenv("http_proxy", http, 1);
    if (https) ::setenv("https_proxy", https, 1);
    if (noProxy) ::setenv("no_proxy", noProxy, 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(FindSystemProxy, FollowsTheSettingsForTheUrl) {
  struct Case {
    const char* url;
    const char* http;
    const char* https;
    const char* noProxy;
    const char* expected;  // null: direct
  } cases[] = {
      {"http://bi.example/submit", "http://proxy.example:3128", nullptr, nullptr, "proxy.example:3128"},
      {"http://bi.example/submit", "proxy.example", nullptr, nullptr, "proxy.example:8080"},
      {"http://bi.example/submit", "http://user:secret@proxy.example:81/", nullptr, nullptr, "proxy.example:81"},
      {"https://telemetry.example/data", "http://proxy.example:3128", nullptr, nullptr, nullptr},
      {"https://telemetry.example/data", nullptr, "http://secure.example:8443", nullptr, "secure.example:8443"},
      {"http://bi.example/submit", "http://proxy.example:3128", nullptr, "example", nullptr},
      {"http://bi.example:3724/submit", "http://proxy.example:3128", nullptr, "bi.example:80", "proxy.example:3128"},
      {"http://127.0.0.1:9/submit", "http://proxy.example:3128", nullptr, nullptr, nullptr},
      {"http://localhost/submit", "http://proxy.example:3128", nullptr, nullptr, nullptr},
      {"", "http://proxy.example:3128", nullptr, nullptr, nullptr},
      {"http://bi.example/submit", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    ProxyEnvironment environment(c.http, c.https, c.noProxy);
    std::vector<std::string> found{"stale"};
    const bool proxied = FindSystemProxy(c.url, found);
    SCOPED_TRACE(c.url);
    if (c.expected) {
      EXPECT_TRUE(proxied);
      EXPECT_EQ(found, (std::vector<std::string>{c.expected}));
    } else {
      EXPECT_FALSE(proxied);
      EXPECT_TRUE(found.empty());
    }
  }
}

TEST_F(AnalyticsRequestTest, ARequestGoesThroughTheSystemProxy) {
  auto& collector = StartCollector();
  std::string error;
  auto proxy = peers::LoopbackProxy::Start(&error);
  ASSERT_TRUE(proxy) << error;
  ASSERT_TRUE(proxy->AddAlias("geo.quillhaven.test", "127.0.0.1"));
  ProxyEnvironment environment(proxy->Url().c_str(), nullptr, nullptr);

  const std::string target = "http://geo.quillhaven.test:" + std::to_string(collector.Port()) + "/lookup";
  auto [result, status] = PerformRequest(target, nullptr, "GET", {}, "", 5, 1, nullptr, 0);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(proxy->Relayed(), 1u);
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/lookup");
}

TEST(UrlEncode, EscapesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(UrlEncode("/APP/bootstrapper"), "%2FAPP%2Fbootstrapper");
  EXPECT_EQ(UrlEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(UrlEncode("a b&c=d"), "a%20b%26c%3Dd");
  EXPECT_EQ(UrlEncode(std::string("\xC3\xA9\x00", 3)), "%C3%A9%00");
  EXPECT_EQ(UrlEncode(""), "");
}

}  // namespace
}  // namespace qha::analytics::http
