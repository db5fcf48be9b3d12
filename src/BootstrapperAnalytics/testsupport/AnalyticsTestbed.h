#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/qhav/Entry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "peers/collector/Collector.h"
#include "src/BootstrapperAnalytics/Endpoints.h"

namespace qha::analytics::testing {

// What every analytics test shares: a private preferences folder (so the
// opt-out and the error reporter's UUID come from files the test writes),
// endpoints pointing at a loopback collector, short transfer limits, and a
// capture of the program log.
class AnalyticsTestbed : public ::testing::Test {
 protected:
  static constexpr const char* kUserUuid = "5F0C2B1E-7A44-4C1D-9E63-0D2B8A1F4C77";

  void SetUp() override;
  void TearDown() override;

  // Starts the collector with these options and points every endpoint at it.
  peers::Collector& StartCollector(const peers::CollectorOptions& options = {});
  // Writes "AnalyticsEnabled" into the user's preferences.
  void WriteAnalyticsEnabled(bool enabled);
  // The key with a value written as the given property-list element, as a
  // user editing the file might ("<string>NO</string>").
  void WriteAnalyticsEnabledElement(const std::string& element);
  // The program-log lines of one channel (all channels for an empty name).
  std::vector<std::string> LogTexts(const std::string& channel) const;
  // Settings with or without a "game_map" object.
  static void LoadSettings(bool gameMap);

  std::string preferencesDir_;
  std::unique_ptr<peers::Collector> collector_;
  std::shared_ptr<qhav::log::testing::Captured> captured_ = std::make_shared<qhav::log::testing::Captured>();

 private:
  std::string savedConfigHome_;
  bool hadConfigHome_ = false;
};

}  // namespace qha::analytics::testing
