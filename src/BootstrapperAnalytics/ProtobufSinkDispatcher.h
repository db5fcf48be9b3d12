#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "src/BootstrapperAnalytics/Sink.h"

namespace qha::analytics {

// The posting half of every BI message sink: serializes the message and
// queues its POST to the BI ingest, naming the message's type in a header.
class ProtobufSinkDispatcher : public Sink {
 public:
  explicit ProtobufSinkDispatcher(std::string ingestUrl) : ingestUrl_(std::move(ingestUrl)) {}

  void Dispatch(RequestProcessor& processor) override;

  virtual bool IsInitialized() const = 0;
  // Writes the message in the wire format and gives its size.
  virtual bool Serialize(std::ostream& out, int32_t& size) const = 0;
  // "QHAV.BI." and the message's name.
  virtual std::string GetTypeName() const = 0;
  virtual std::string GetDebugString() const = 0;
  virtual bool LogsResponses() const = 0;
  virtual bool LogsPackets() const = 0;

  const std::string& IngestUrl() const { return ingestUrl_; }

 private:
  std::string ingestUrl_;
};

}  // namespace qha::analytics
