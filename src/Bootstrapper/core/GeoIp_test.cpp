/*
 * Checks the geo-IP lookup in three layers: ParseHeaders on header text alone, GetGeoIpInfo
 * against a local responder, and the Locator that builds a patch host from the region. The
 * responder's path spells out the answer it gives, so a test picks a reply by changing the
 * redirect service address. That address and the cached reply are shared by the whole process, so
 * the lookup fixture restores the one and empties the other around each test.
 */
#include "src/Bootstrapper/core/GeoIp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/string/testsupport/BuiltLocale.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/testsupport/HeaderResponder.h"
#include "src/BootstrapperAnalytics/testsupport/StandardOutput.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace qha {
namespace {

TEST(GeoIpHeaders, RegionAndCountryFromReplyHeaders) {
  struct Case {
    std::vector<std::string> chunks;
    std::string region;
    std::string country;
  };
  // "sea" is upper-cased to SEA and then mapped to SG. The country CN forces the region to CN
  // whichever header comes first; otherwise the first region stays, as KR does before EU. Header
  // names are compared with their exact case, so the lower-case name yields nothing.
  const Case cases[] = {
      {{"X-Geoip-Region: sea\r\n", "X-Geoip-Country: sg\r\n"}, "SG", "SG"},
      {{"X-Geoip-Region: EU\r\n", "X-Geoip-Country: CN\r\n"}, "CN", "CN"},
      {{"X-Geoip-Country: CN\r\n", "X-Geoip-Region: EU\r\n"}, "CN", "CN"},
      {{"X-Geoip-Region: KR\r\nX-Geoip-Region: EU\r\n"}, "KR", ""},
      {{"x-geoip-region: KR\r\n"}, "", ""},
      {{"X-Geoip-Region:   us  \n"}, "US", ""},
      {{"HTTP/1.1 204 No Content\r\n", "\r\n"}, "", ""},
      // Only letter codes are taken: the region becomes part of host names.
      {{"X-Geoip-Region: evil.example:80/x\r\n"}, "", ""},
      {{"X-Geoip-Region: E1\r\n"}, "", ""},
      {{"X-Geoip-Region: EURO\r\n"}, "", ""},
      {{"X-Geoip-Region: E\r\n"}, "", ""},
  };
  for (const Case& c : cases) {
    // One reply collects all the chunks of a row, so a country in the second chunk can still
    // override the region from the first.
    geoip::Reply reply;
    for (const std::string& chunk : c.chunks)
      EXPECT_EQ(geoip::ParseHeaders(chunk.data(), chunk.size(), reply), chunk.size());
    EXPECT_EQ(reply.region, c.region) << c.chunks.front();
    EXPECT_EQ(reply.country, c.country) << c.chunks.front();
  }
}

// The codes are ASCII letters whatever locale the program runs under.
TEST(GeoIpHeaders, CodesAreUpperCasedUnderTheLocaleSet) {
  // Turkish pairs the small i with a dotted capital, so upper-casing by locale might not turn "it"
  // into IT, and IsRegionCode would then drop the value.
  const auto turkish = Corvanta::String::testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  const std::string chunk = "X-Geoip-Country: it\r\n";
  geoip::Reply reply;
  EXPECT_EQ(geoip::ParseHeaders(chunk.data(), chunk.size(), reply), chunk.size());
  EXPECT_EQ(reply.country, "IT");
}

TEST(GeoIpHeaders, AChunkWithAZeroByteIsRefused) {
  geoip::Reply reply;
  // The length is explicit because a plain C string would end at the zero byte, after 18
  // characters; 18, the zero byte, CR and LF make 21.
  const std::string chunk("X-Geoip-Region: EU\0\r\n", 21);
  EXPECT_EQ(geoip::ParseHeaders(chunk.data(), chunk.size(), reply), 0u);
  // The zero byte is looked for before a line is read, so even the complete region ahead of it is
  // not taken.
  EXPECT_EQ(reply.region, "");
}

class GeoIpLookup : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(responder_.Running());
    saved_ = Bootstrapper::GetRedirectServiceAddress();
    // A region kept from an earlier test would be answered without a request.
    geoip::ResetCache();
  }
  void TearDown() override {
    Bootstrapper::SetRedirectServiceAddress(saved_);
    geoip::ResetCache();
  }
  // GetGeoIpUrl appends "/geoip" to this address, so the request path is the given one with that
  // at its end.
  void Answer(const std::string& path) { Bootstrapper::SetRedirectServiceAddress(responder_.Url(path)); }

  Bootstrapper::testing::HeaderResponder responder_;
  std::string saved_;
};

TEST_F(GeoIpLookup, OnlyANoContentReplyCounts) {
  struct Case {
    std::string path;
    std::string region;
    std::string country;
  };
  // The 200 and 500 rows carry a usable region that must be ignored, as only status 204 counts. In
  // the last row the region falls back to US while the country FR is kept.
  const Case cases[] = {
      {"/s204/X-Geoip-Region=sea/X-Geoip-Country=sg", "SG", "SG"},
      {"/s200/X-Geoip-Region=EU", "US", ""},
      {"/s500/X-Geoip-Region=EU", "US", ""},
      // A success that names no usable region still needs one for the patch host.
      {"/s204", "US", ""},
      {"/s204/X-Geoip-Region=evil.example", "US", ""},
      {"/s204/X-Geoip-Country=fr", "US", "FR"},
  };
  for (const Case& c : cases) {
    // Without this, the SG found by the first row would answer the rows after it.
    geoip::ResetCache();
    Answer(c.path);
    EXPECT_EQ(GetGeoIpInfo(), std::make_pair(c.region, c.country)) << c.path;
  }
}

// Of an answer only its status and the headers it names are read, and those
// within a small bound: nothing of it reaches the program's output.
TEST_F(GeoIpLookup, NothingOfAnAnswerIsKeptButTheHeadersItReads) {
  struct Case {
    std::string path;
    std::string region;
  };
  // kMaxHeaderBytes is 65536. The row with 16000 stays below it and yields EU; the one with 200000
  // exceeds it, so OnHeader returns 0, the transfer fails and the default comes back.
  const Case cases[] = {
      {"/s200/b3000000/X-Geoip-Region=eu", "US"},
      {"/s204/b3000000/X-Geoip-Region=eu", "EU"},
      {"/s204/h16000/X-Geoip-Region=eu", "EU"},
      {"/s204/h200000/X-Geoip-Region=eu", "US"},
  };
  for (const Case& c : cases) {
    geoip::ResetCache();
    Answer(c.path);
    std::string region, written;
    {
      // libcurl writes a body to standard output unless told otherwise, so the output is captured
      // just around the lookup.
      qha::analytics::testing::StandardOutput output(qha::analytics::testing::StandardOutput::kCapture);
      region = GetGeoIpInfo().first;
      written = output.Written();
    }
    EXPECT_EQ(region, c.region) << c.path;
    EXPECT_EQ(written.size(), 0u) << c.path;
  }
}

TEST_F(GeoIpLookup, ASuccessIsKeptAndAFailureAskedAgain) {
  Answer("/s500");
  EXPECT_EQ(GetGeoIpInfo().first, "US");
  EXPECT_EQ(GetGeoIpInfo().first, "US");
  // Two calls made two requests, as a failure leaves the cache empty.
  EXPECT_EQ(responder_.Served(), 2);

  // A reply without the headers gives the default region and is asked again.
  Answer("/s204");
  EXPECT_EQ(GetGeoIpInfo(), std::make_pair(std::string("US"), std::string()));
  EXPECT_EQ(responder_.Served(), 3);

  Answer("/s204/X-Geoip-Region=kr");
  std::vector<std::thread> callers;
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::string> regions(4);
  for (size_t i = 0; i < regions.size(); ++i) {
    callers.emplace_back([&regions, i] { regions[i] = GetGeoIpInfo().first; });
  }
  for (std::thread& caller : callers) caller.join();
  for (const std::string& region : regions) EXPECT_EQ(region, "KR");
  // Four callers cost one request, from 3 to 4: GetGeoIpInfo holds the cache lock during the
  // transfer, so the others wait and then find KR kept.
  EXPECT_EQ(responder_.Served(), 4);
}

TEST_F(GeoIpLookup, AClosedPortGivesTheDefaultRegion) {
  Bootstrapper::SetRedirectServiceAddress("http://127.0.0.1:1");
  EXPECT_EQ(GetGeoIpInfo(), std::make_pair(std::string("US"), std::string()));
}

TEST_F(GeoIpLookup, TheLocatorAsksWhenNoRegionIsConfigured) {
  ui::testing::ShippedBundle::Use();
  // The settings are one shared instance, so a copy is put back at the end.
  const Bootstrapper::Settings saved = Bootstrapper::Settings::Instance();
  Bootstrapper::Settings::Instance().defaultRegion.clear();
  Bootstrapper::GetInstallerOptions() = Bootstrapper::InstallerOptions{};
  Bootstrapper::GetInstallerOptions().qhavdir = "/nonexistent/qh-platform";
  Answer("/s204/X-Geoip-Region=eu");
  {
    Bootstrapper::Locator locator;
    EXPECT_EQ(locator.configuredRegion, "");
    // The region is kept as EU but appears in lower case in the host name.
    EXPECT_EQ(locator.BuildPatchUrl("agent"), "http://eu" + Bootstrapper::GetPatchServiceHostSuffix() + ":1119/agent");
  }
  // The kept EU would otherwise answer the second locator too, and the default region would go
  // untested.
  geoip::ResetCache();
  Answer("/s204");
  {
    Bootstrapper::Locator locator;
    EXPECT_EQ(locator.BuildPatchUrl("agent"), "http://us" + Bootstrapper::GetPatchServiceHostSuffix() + ":1119/agent");
  }
  Bootstrapper::GetInstallerOptions() = Bootstrapper::InstallerOptions{};
  Bootstrapper::Settings::Instance() = saved;
}

}  // namespace
}  // namespace qha
