/*
 * Gives access to the shared log channels; repeated calls return a reference to the same object.
 */
#pragma once

#include "base/log/qhav/Channel.h"

namespace qha::analytics {

qhav::log::Channel& AnalyticsChannel();                // "Analytics"
qhav::log::Channel& AnalyticsMPChannel();              // "Analytics_MP"
qhav::log::Channel& AnalyticsEventProcessorChannel();  // "AnalyticsEventProcessor"

}  // namespace qha::analytics
