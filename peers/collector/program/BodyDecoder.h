#pragma once

#include "peers/collector/CollectedRequest.h"

namespace peers {

// Fills decodedType and fields from the request's headers and body: a BI
// message named by its type header, a telemetry envelope (and the message
// inside it), or a query-string form.
void DecodeBody(CollectedRequest& request);

}  // namespace peers
