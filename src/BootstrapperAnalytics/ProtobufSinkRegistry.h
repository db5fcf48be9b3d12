#pragma once

#include <memory>
#include <string>

namespace qha::analytics {

class SinkRegistry;

// Registers the five BI message sinks, posting to `ingestUrl`, under their
// message names.
void InitializeProtobufSinkRegistry(const std::string& ingestUrl, const std::shared_ptr<SinkRegistry>& registry);

}  // namespace qha::analytics
