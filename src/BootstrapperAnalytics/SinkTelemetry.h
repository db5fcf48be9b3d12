#pragma once

#include <memory>

#include "src/BootstrapperAnalytics/Sink.h"

namespace google::protobuf {
class MessageLite;
}
namespace Corvanta::Telemetry {
class Envelope;
}

namespace qha::analytics {

// Carries one telemetry message to the telemetry ingest inside an envelope.
// Fields, types and context set on it are ignored.
class SinkTelemetry : public Sink {
 public:
  SinkTelemetry();
  ~SinkTelemetry() override;

  void SetOptions(const SinkOptions& options) override { options_ = options; }
  // Puts the message's type name (split at its last ".") and its bytes into
  // the envelope; a message that is not initialized changes nothing.
  void SetMessage(const google::protobuf::MessageLite& message);
  void Dispatch(RequestProcessor& processor) override;

  const Corvanta::Telemetry::Envelope& GetEnvelope() const { return *envelope_; }

 private:
  std::unique_ptr<Corvanta::Telemetry::Envelope> envelope_;
  SinkOptions options_;
};

}  // namespace qha::analytics
