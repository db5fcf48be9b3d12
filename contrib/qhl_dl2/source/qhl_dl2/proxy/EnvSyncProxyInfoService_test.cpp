/*
 * Checks the choice of proxy with tables of environments, targets and expected answers. Source
 * builds a service whose variables come from a map instead of the process environment, so settings
 * on the test machine have no influence, and Proxies turns the resulting address list into text
 * for comparison. Two further tables call the static matchers for no-proxy lists and loopback
 * hosts directly. Bad proxy values are checked through the captured log as well, since the return
 * value alone looks like that of a direct connection.
 */
#include "qhl_dl2/proxy/EnvSyncProxyInfoService.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/testsupport/LogMatch.h"

namespace qhl {
namespace {

using Environment = std::map<std::string, std::string>;

EnvSyncProxyInfoService Source(const Environment& environment) {
  // The map is captured by value because the returned pointers refer to its strings; the copy
  // lives inside the service's lookup function and keeps them valid.
  return EnvSyncProxyInfoService([environment](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
}

std::string Proxies(const ProxyInfo& info) {
  std::string text;
  char buffer[kNetworkAddressTextSize];
  for (const NetworkAddress& address : info.proxies) text += std::string(address.Format(buffer, sizeof buffer)) + " ";
  return text;
}

// Only numeric proxy hosts: no lookup leaves the machine.
TEST(EnvSyncProxyInfoServiceTest, ChoosesTheProxyForATarget) {
  // An empty proxies text means the target goes direct. The cases with two spellings of a variable
  // give each its own address, so the result shows which one won. The port cases rely on the https
  // default: "cdn.example:443" excludes a target that names no port, while "cdn.example:80" does
  // not.
  struct Case {
    Environment environment;
    const char* target;
    const char* proxies;
  } cases[] = {
      {{}, "http://cdn.example/a", ""},
      {{{"http_proxy", "http://10.1.1.1:3128"}}, "http://cdn.example/a", "10.1.1.1:3128 "},
      {{{"HTTP_PROXY", "10.2.2.2:8080"}}, "http://cdn.example/a", "10.2.2.2:8080 "},
      {{{"http_proxy", "10.1.1.1:1"}, {"HTTP_PROXY", "10.2.2.2:2"}}, "http://cdn.example/a", "10.1.1.1:1 "},
      {{{"http_proxy", "http://10.1.1.1"}}, "cdn.example/a", "10.1.1.1:80 "},
      {{{"http_proxy", "10.1.1.1:3128"}}, "https://cdn.example/a", ""},
      {{{"http_proxy", "10.1.1.1:3128"}}, "http://127.0.0.1:8080/a", ""},
      {{{"http_proxy", "10.1.1.1:3128"}}, "http://localhost/a", ""},
      {{{"http_proxy", "10.1.1.1:3128"}, {"no_proxy", "example"}}, "http://cdn.example/a", ""},
      {{{"http_proxy", "10.1.1.1:3128"}, {"NO_PROXY", ".example"}}, "http://cdn.example/a", ""},
      {{{"http_proxy", "10.1.1.1:3128"}, {"no_proxy", "other.example"}}, "http://cdn.example/a", "10.1.1.1:3128 "},
      {{{"http_proxy", "10.1.1.1:3128"}, {"no_proxy", "*"}}, "http://cdn.example/a", ""},
      {{{"http_proxy", "ftp://10.1.1.1"}}, "http://cdn.example/a", ""},
      // https has variables of its own; the proxy is spoken to in plain http.
      {{{"https_proxy", "http://10.3.3.3:3128"}}, "https://cdn.example/a", "10.3.3.3:3128 "},
      {{{"HTTPS_PROXY", "10.4.4.4:8443"}}, "https://cdn.example/a", "10.4.4.4:8443 "},
      {{{"https_proxy", "10.3.3.3:1"}, {"HTTPS_PROXY", "10.4.4.4:2"}}, "https://cdn.example/a", "10.3.3.3:1 "},
      {{{"https_proxy", "10.3.3.3:3128"}}, "http://cdn.example/a", ""},
      {{{"http_proxy", "10.1.1.1:1"}, {"https_proxy", "10.3.3.3:3"}}, "http://cdn.example/a", "10.1.1.1:1 "},
      {{{"https_proxy", "10.3.3.3:3128"}}, "https://127.0.0.1/a", ""},
      {{{"https_proxy", "10.3.3.3:3128"}, {"no_proxy", "cdn.example:443"}}, "https://cdn.example/a", ""},
      {{{"https_proxy", "10.3.3.3:3128"}, {"no_proxy", "cdn.example:80"}}, "https://cdn.example/a", "10.3.3.3:3128 "},
      {{{"https_proxy", "https://10.3.3.3"}}, "https://cdn.example/a", ""},
  };
  for (const Case& c : cases) {
    ProxyInfo info;
    EnvSyncProxyInfoService source = Source(c.environment);
    URL target = URL::FromCString(c.target);
    // Even the rows with an unusable proxy scheme expect FETCH_OK, because a bad setting falls
    // back to a direct connection.
    EXPECT_EQ(source.GetProxyInfo(target, info), FETCH_OK) << c.target;
    EXPECT_EQ(Proxies(info), c.proxies) << c.target;
    // The target is recorded before any early return, so it must be there for direct answers too.
    EXPECT_TRUE(info.target.Equals(target)) << c.target;
    EXPECT_FALSE(info.autoConfigURL.IsValid());
  }
}

TEST(EnvSyncProxyInfoServiceTest, ABadProxyValueIsLoggedAndGivesNoProxy) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"ftp://10.1.1.1", "bad scheme in proxy URL 'ftp://10.1.1.1' from 'http_proxy' environment variable"},
      {"http:///path", "missing hostname in proxy URL"},
  };
  // Both values parse as URLs and fail at later checks: the first on its scheme, the second
  // because no host stands between the slashes and the path.
  for (const Case& c : cases) {
    // A new sink for each case keeps a message logged for one value from satisfying the check of
    // another.
    crv::log::testing::CapturingSink sink;
    ProxyInfo info;
    EXPECT_EQ(Source({{"http_proxy", c.value}}).GetProxyInfo(URL::FromCString("http://a/"), info), FETCH_OK);
    EXPECT_TRUE(info.proxies.empty());
    EXPECT_TRUE(testing::Logged(sink, "Downloader", c.message)) << c.value;
  }
}

TEST(EnvSyncProxyInfoServiceTest, NoProxyEntries) {
  struct Case {
    const char* list;
    const char* host;
    uint32_t port;
    bool matches;
  } cases[] = {
      {"example.com", "example.com", 80, true},
      {"example.com", "cdn.EXAMPLE.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {".example.com", "example.com", 80, true},
      {"a.test, example.com", "x.example.com", 80, true},
      {"a.test b.test", "b.test", 80, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:8080", "example.com", 8080, true},
      {"10.0.0.1", "10.0.0.1", 80, true},
      {"[::2]:80", "::2", 80, true},
      {"::2", "[::2]", 80, true},
      {"", "example.com", 80, false},
      {nullptr, "example.com", 80, false},
  };
  // Subdomains match only at a dot: the suffix compared is ".example.com", while "badexample.com"
  // ends in "dexample.com". Brackets are stripped from both list entry and host, so "::2" and
  // "[::2]" match either way round.
  for (const Case& c : cases)
    EXPECT_EQ(EnvSyncProxyInfoService::MatchesNoProxy(c.list, c.host, c.port), c.matches)
        << (c.list ? c.list : "(null)") << " / " << c.host;
}

TEST(EnvSyncProxyInfoServiceTest, LoopbackHosts) {
  // These cover the exact name in either case, the ".localhost" suffix, two addresses of the 127
  // block, and the IPv6 form with and without brackets.
  for (const char* host : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]"})
    EXPECT_TRUE(EnvSyncProxyInfoService::IsLoopbackHost(host)) << host;
  // Near misses: the address just past each loopback range, and "localhost" as the first label
  // instead of the last.
  for (const char* host : {"128.0.0.1", "localhost.example", "::2", ""})
    EXPECT_FALSE(EnvSyncProxyInfoService::IsLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace qhl
