/*
 * Turns a finished BI message into a queued HTTP POST. Dispatch serializes the message through the
 * methods of the derived sink, builds the request with the message's type in a header, and hands
 * the processor a job that sends it. A message that is incomplete or fails to serialize is dropped
 * without a log line.
 */
#include "src/BootstrapperAnalytics/ProtobufSinkDispatcher.h"

#include <sstream>

#include "base/log/qhav/Message.h"
#include "src/BootstrapperAnalytics/HttpRequest.h"
#include "src/BootstrapperAnalytics/LogChannels.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"

namespace qha::analytics {

void ProtobufSinkDispatcher::Dispatch(RequestProcessor& processor) {
  if (!IsInitialized()) return;
  std::ostringstream stream;
  int32_t size = 0;
  if (!Serialize(stream, size)) return;
  const std::string bytes = stream.str();
  // The size becomes the length of the body, so one that is negative or larger than the buffer
  // would make the request read outside `bytes`.
  if (size < 0 || static_cast<size_t>(size) > bytes.size()) return;

  const std::string typeName = GetTypeName();
  auto request = processor.CreateRequest(ingestUrl_, HTTP_POST);
  request->Prepare();
  request->DisableRedirects();
  request->SetHeader("ir-exchange", "BIAPI");
  request->SetHeader("irrh-x-proto-message-type", typeName);
  request->SetBody(bytes.data(), size, std::string());

  http::Request::Completion completion;
  if (LogsResponses()) {
    // The callback runs later, when the sink may be gone, so it holds its own copies of the type
    // name and URL. A null response is logged as result code 0.
    completion = [typeName, url = ingestUrl_](std::shared_ptr<http::Response> response) {
      QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_DEBUG)
          << "Analytics response received. result_code=" << (response ? response->GetStatusCode() : 0)
          << ", type=" << typeName << ", url=" << url;
    };
  }
  // The job shares ownership of the request, which keeps it alive until it has run. The debug line
  // below follows the queueing, not the transfer, so it says nothing about delivery.
  processor.Enqueue([request, completion] { request->Send(completion); });

  QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_DEBUG)
      << "Analytics request sent. type=" << typeName << (LogsPackets() ? ", packet=" + GetDebugString() : "");
}

}  // namespace qha::analytics
