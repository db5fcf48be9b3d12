#pragma once

namespace qha::analytics {

struct SinkOptions {
  bool enabled = true;        // false once the user has opted out: nothing is sent
  bool logPackets = false;    // a BI sink logs its message's text with the "sent" line
  bool logResponses = false;  // the request's completion logs the response status
};

}  // namespace qha::analytics
