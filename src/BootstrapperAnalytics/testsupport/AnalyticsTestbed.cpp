/*
 * Gives each analytics test a world of its own and puts the process back afterwards. SetUp points
 * XDG_CONFIG_HOME at a new temporary folder, writes the reporter's UUID there, loads settings and
 * hooks a capture into the log. StartCollector then redirects the endpoints, and the Write methods
 * place preference files in the same folder. Environment, endpoints, transfer limits and settings
 * are process-wide, so TearDown has to undo what would leak into the next test.
 */
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/log/qhav/SinkRegistry.h"
#include "platform/bundle/PropertyList.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperAnalytics/PerformRequest.h"
#include "src/ui/Settings.h"

namespace qha::analytics::testing {
namespace {

// Handles a flat folder: entries are unlinked but not descended into, and rmdir succeeds only once
// the folder is empty.
void RemoveFolder(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        ::unlink((dir + "/" + entry->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

void AnalyticsTestbed::SetUp() {
  char pattern[] = "/tmp/qh-analytics-XXXXXX";
  // mkdtemp replaces the X characters in place, so the array holds the real folder name
  // afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  preferencesDir_ = pattern;
  // Copied before setenv, which may invalidate the pointer; the flag keeps an unset variable apart
  // from an empty one.
  if (const char* home = std::getenv("XDG_CONFIG_HOME")) {
    hadConfigHome_ = true;
    savedConfigHome_ = home;
  }
  ::setenv("XDG_CONFIG_HOME", preferencesDir_.c_str(), 1);

  platform::bundle::PropertyList reporter;
  reporter.SetString("UserUUID", kUserUuid);
  ASSERT_TRUE(reporter.WriteFileAtomically(preferencesDir_ + "/com.corvanta.corvantaerror.plist"));

  http::SetTransferLimits({2000, 5000});
  LoadSettings(false);
  ResetAnalyticsStateForTesting();
  qhav::log::Enable();
  qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured_));
}

void AnalyticsTestbed::TearDown() {
  // Logging ends first, while the collector and the redirected endpoints still exist.
  qhav::log::Shutdown();
  collector_.reset();
  SetEndpoints(DefaultEndpoints());
  http::SetTransferLimits(http::TransferLimits{});
  ResetAnalyticsStateForTesting();
  if (hadConfigHome_)
    ::setenv("XDG_CONFIG_HOME", savedConfigHome_.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  RemoveFolder(preferencesDir_);
}

peers::Collector& AnalyticsTestbed::StartCollector(const peers::CollectorOptions& options) {
  std::string error;
  collector_ = peers::Collector::Start(options, &error);
  EXPECT_TRUE(collector_) << error;
  // The method returns a reference, so there is nothing to return without a collector, and ASSERT
  // works only in void functions.
  if (!collector_) std::abort();
  // Starts from the defaults, so any endpoint not set here keeps its default value.
  Endpoints endpoints = DefaultEndpoints();
  endpoints.biIngestUrl = collector_->Url("/submit/QHAV_APP");
  endpoints.collectUrl = collector_->Url("/collect");
  endpoints.telemetryUrl = collector_->Url("/data");
  SetEndpoints(endpoints);
  return *collector_;
}

void AnalyticsTestbed::WriteAnalyticsEnabled(bool enabled) {
  platform::bundle::PropertyList preferences;
  preferences.SetBool("AnalyticsEnabled", enabled);
  ASSERT_TRUE(preferences.WriteFileAtomically(preferencesDir_ + "/quillhaven.plist"));
}

void AnalyticsTestbed::WriteAnalyticsEnabledElement(const std::string& element) {
  // The element goes in unescaped, so a test can supply any type or malformed value.
  std::ofstream file(preferencesDir_ + "/quillhaven.plist", std::ios::trunc);
  file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AnalyticsEnabled</key>"
       << element << "</dict></plist>\n";
  ASSERT_TRUE(file.good());
}

std::vector<std::string> AnalyticsTestbed::LogTexts(const std::string& channel) const {
  std::vector<std::string> texts;
  for (const auto& entry : captured_->Entries())
    if (channel.empty() || entry.channel == channel) texts.push_back(entry.text);
  return texts;
}

void AnalyticsTestbed::LoadSettings(bool gameMap) {
  std::string document = R"({"BaseSetupName":"Quillhaven Setup","ProductUid":"qhav",)"
                         R"("ClientProductCode":"App","ProductCode":"BTS")";
  if (gameMap) {
    document += R"(,"game_map":{"x":{"BaseSetupName":"B","ProductUid":"u","ClientProductCode":"c",)"
                R"("ProductCode":"p"}})";
  }
  document += "}";
  auto& settings = Bootstrapper::Settings::Instance();
  // The settings object is a singleton: without this the flag of an earlier load could survive
  // into this one.
  settings.hasGameMap = false;
  settings.Load(document);
}

}  // namespace qha::analytics::testing
