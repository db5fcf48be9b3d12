#pragma once

#include <string>

namespace qha::analytics {

// Where the reports go, and the measurement-protocol identity. Set once at
// start-up, before the analytics manager is made; read afterwards.
struct Endpoints {
  std::string biIngestUrl;   // POST of BI messages; plain HTTP on port 3724
  std::string collectUrl;    // POST of measurement-protocol hits; plain HTTP
  std::string telemetryUrl;  // POST of telemetry envelopes; HTTPS
  std::string trackingId;
  std::string documentHost;  // the platform's web domain
  std::string caFile;        // CA certificates for https endpoints, besides the system's
};

Endpoints DefaultEndpoints();
Endpoints GetEndpoints();
void SetEndpoints(const Endpoints& endpoints);

}  // namespace qha::analytics
