/*
 * Gathers a response body in memory for a waiting caller: each status code empties it, data
 * extends it up to kMaxBodyLength, and completion stores the result before signalling the event.
 */
#include "base/streaming/transport/HttpCallback.h"

namespace System_Streaming {

HttpCallback::HttpCallback() {
  body.reserve(1024);
  event.Create();
}

void HttpCallback::OnStatusCode(int) {
  body.clear();
  received = 0;
}

bool HttpCallback::OnData(const uint8_t* bytes, uint32_t length) {
  // Checked before the append, so a refused chunk leaves body and received unchanged.
  if (length > kMaxBodyLength - body.size()) return false;
  if (length > 0) body.append(reinterpret_cast<const char*>(bytes), length);
  received += static_cast<int>(length);
  return true;
}

void HttpCallback::OnComplete(Corvanta::URL::DownloadResult value) {
  result = value;
  event.Signal();
}

void HttpCallback::Reset() {
  body.clear();
  received = 0;
  result = Corvanta::URL::URL_OK;
  timeoutMs = 60000;
}

}  // namespace System_Streaming
