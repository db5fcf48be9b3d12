#include "src/BootstrapperAnalytics/AnalyticsManager.h"

#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "src/BootstrapperAnalytics/Endpoints.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperAnalytics/ProtobufSinkRegistry.h"
#include "src/BootstrapperAnalytics/SinkBI.h"
#include "src/BootstrapperAnalytics/SinkMP.h"

namespace qha::analytics {
namespace {

constexpr const char kApplicationName[] = "/APP/bootstrapper";

}  // namespace

AnalyticsManager::AnalyticsManager()
    : AnalyticsManager(IsAnalyticsEnabled(), AnalyticsEventProcessor::kDefaultQueueLimit) {}

AnalyticsManager::AnalyticsManager(bool enabled, size_t queueLimit)
    : enabled_(enabled),
      protobufSinkRegistry_(std::make_shared<SinkRegistry>()),
      processor_(std::make_unique<AnalyticsEventProcessor>(queueLimit)) {
  // The registries are complete before the instance makes them visible, so
  // no event of another thread reads them while they are being filled.
  InitializeBI();
  InitializeGA();
  analytics_ = std::make_unique<Analytics>(*processor_, sinkRegistry_, SinkOptions{enabled_, false, false});
}

AnalyticsManager::~AnalyticsManager() {
  analytics_.reset();
  processor_.reset();
  protobufSinkRegistry_.reset();
}

void AnalyticsManager::InitializeBI() {
  InitializeProtobufSinkRegistry(GetEndpoints().biIngestUrl, protobufSinkRegistry_);
  std::shared_ptr<const SinkRegistry> registry = protobufSinkRegistry_;
  sinkRegistry_.Register("BI", [registry] { return std::make_shared<SinkBI>(registry); });
}

void AnalyticsManager::InitializeGA() {
  const Endpoints endpoints = GetEndpoints();
  const MPSettings settings{endpoints.trackingId, endpoints.documentHost, kApplicationName};
  sinkRegistry_.Register("GA", [settings] { return std::make_shared<SinkMP>(settings); });
}

}  // namespace qha::analytics
