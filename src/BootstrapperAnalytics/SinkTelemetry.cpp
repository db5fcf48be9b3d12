/*
 * Wraps one protobuf message in an envelope and posts it as raw bytes. SetMessage fills in the
 * name and data, and Dispatch adds the program details, serializes the envelope and queues the
 * request on the processor. SetMessage has to come first, because Dispatch copies the envelope's
 * bytes into the request body.
 */
#include "src/BootstrapperAnalytics/SinkTelemetry.h"

#include "base/log/qhav/Message.h"
#include "contrib/kavo-telemetry/proto/telemetry_envelope.pb.h"
#include "src/BootstrapperAnalytics/Endpoints.h"
#include "src/BootstrapperAnalytics/HttpRequest.h"
#include "src/BootstrapperAnalytics/LogChannels.h"
#include "src/BootstrapperAnalytics/ProgramVersion.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"

namespace qha::analytics {
namespace {

// Every telemetry report names this program, also those made for the Agent.
constexpr const char kArea[] = "dist";
constexpr const char kProgram[] = "bts";

}  // namespace

SinkTelemetry::SinkTelemetry() : envelope_(std::make_unique<Corvanta::Telemetry::Envelope>()) {}

// Defined here because the unique_ptr needs the complete Envelope type to delete it, and the
// header only declares that type.
SinkTelemetry::~SinkTelemetry() = default;

void SinkTelemetry::SetMessage(const google::protobuf::MessageLite& message) {
  // A message lacking a required field is dropped whole, leaving the envelope as it was.
  if (!message.IsInitialized()) return;
  const std::string typeName = message.GetTypeName();
  // "QHAV.BI.BootstrapperSession" splits into "QHAV.BI" and "BootstrapperSession".
  const size_t dot = typeName.rfind('.');
  if (dot == std::string::npos) {
    envelope_->set_message_package(std::string());
    envelope_->set_message_name(typeName);
  } else {
    envelope_->set_message_package(typeName.substr(0, dot));
    envelope_->set_message_name(typeName.substr(dot + 1));
  }
  std::string bytes;
  if (message.SerializeToString(&bytes)) {
    envelope_->set_message_data(bytes);
  } else {
    QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_DEBUG)
        << "Unable to serialize message: " << envelope_->message_name();
  }
}

void SinkTelemetry::Dispatch(RequestProcessor& processor) {
  if (!options_.enabled) return;
  // Runs even if no message was set, so such a sink still sends an envelope holding just the
  // program.
  auto* info = envelope_->mutable_context()->mutable_program_info();
  info->set_area(kArea);
  info->set_program(kProgram);
  const std::string typeText = envelope_->message_package();

  std::string bytes;
  if (!envelope_->SerializeToString(&bytes)) {
    QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_DEBUG) << "Telemetry envelope invalid for message: " << typeText;
    return;
  }
  const std::string url = GetEndpoints().telemetryUrl;
  auto request = processor.CreateRequest(url, HTTP_POST);
  request->Prepare();
  request->DisableRedirects();
  request->SetHeader("User-Agent", std::string("Bootstrapper") + ProgramVersionText());
  request->SetBody(bytes.data(), static_cast<int32_t>(bytes.size()), "application/octet-stream");

  http::Request::Completion completion;
  // Without this option the completion stays empty and is passed to Send that way.
  if (options_.logResponses) {
    completion = [typeText, url](std::shared_ptr<http::Response> response) {
      QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_DEBUG)
          << "Analytics response received. result_code=" << (response ? response->GetStatusCode() : 0)
          << ", type=" << typeText << ", url=" << url;
    };
  }
  // The request and the completion are captured by value, as are the texts inside the completion,
  // so the queued work needs nothing from this sink and may run after it is gone.
  processor.Enqueue([request, completion] { request->Send(completion); });
  QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_DEBUG) << "Analytics request sent. type=" << typeText;
}

}  // namespace qha::analytics
