#include "src/BootstrapperAnalytics/Endpoints.h"

#include <mutex>

namespace qha::analytics {
namespace {

std::mutex& EndpointsMutex() {
  static std::mutex mutex;
  return mutex;
}

Endpoints& Current() {
  static Endpoints endpoints = DefaultEndpoints();
  return endpoints;
}

}  // namespace

Endpoints DefaultEndpoints() {
  Endpoints e;
  e.biIngestUrl = "http://bi-ingest.quillhaven.net:3724/submit/QHAV_APP";
  e.collectUrl = "http://collect.quillhaven.net/collect";
  e.telemetryUrl = "https://telemetry-in.quillhaven.net/data";
  e.trackingId = "QH-48151623-1";
  e.documentHost = "quillhaven.net";
  return e;
}

Endpoints GetEndpoints() {
  std::lock_guard<std::mutex> hold(EndpointsMutex());
  return Current();
}

void SetEndpoints(const Endpoints& endpoints) {
  std::lock_guard<std::mutex> hold(EndpointsMutex());
  Current() = endpoints;
}

}  // namespace qha::analytics
