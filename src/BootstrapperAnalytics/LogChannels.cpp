/*
 * Holds the log channels as function-local statics: each is built on the first call, so code
 * running during static initialization can already log through it.
 */
#include "src/BootstrapperAnalytics/LogChannels.h"

#include "base/log/qhav/Level.h"

namespace qha::analytics {

qhav::log::Channel& AnalyticsChannel() {
  static qhav::log::Channel channel("Analytics", qhav::log::LEVEL_INFO, 0);
  return channel;
}

qhav::log::Channel& AnalyticsMPChannel() {
  static qhav::log::Channel channel("Analytics_MP", qhav::log::LEVEL_INFO, 0);
  return channel;
}

qhav::log::Channel& AnalyticsEventProcessorChannel() {
  // Set to debug level, unlike the two above.
  static qhav::log::Channel channel("AnalyticsEventProcessor", qhav::log::LEVEL_DEBUG, 0);
  return channel;
}

}  // namespace qha::analytics
