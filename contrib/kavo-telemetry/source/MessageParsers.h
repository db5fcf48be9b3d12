#pragma once

#include <cstdint>
#include <string>

#include "contrib/kavo-telemetry/proto/Compaction.pb.h"
#include "contrib/kavo-telemetry/proto/DownloadPerformance.pb.h"
#include "contrib/kavo-telemetry/proto/GarbageCollection.pb.h"
#include "contrib/kavo-telemetry/proto/RepairDetails.pb.h"
#include "contrib/kavo-telemetry/proto/RepairFailure.pb.h"
#include "contrib/kavo-telemetry/proto/TransparentProxy.pb.h"
#include "contrib/kavo-telemetry/proto/TruncatedError.pb.h"
#include "contrib/kavo-telemetry/proto/Unrecognized.pb.h"
#include "contrib/kavo-telemetry/source/IMessageParser.h"

// One message parser per telemetry message. A known key sets its field (and
// marks it present) whatever the value; numbers are read as leading decimal
// text and saturate at the field's limits, so no line can overflow a field.
namespace kavo {

namespace telemetry = Corvanta::Telemetry::Distribution::Kavo;

int32_t ParseInt32(const std::string& value);
int64_t ParseInt64(const std::string& value);
float ParseFloat(const std::string& value);

template <typename Message>
class MessageParser : public IMessageParser {
 public:
  bool ShouldSend() override { return true; }
  const google::protobuf::MessageLite& GetMessage() override { return message_; }

 protected:
  Message message_;
};

class CompactionMessageParser : public MessageParser<telemetry::Compaction> {
 public:
  bool ParseField(const std::string& key, const std::string& value) override;
};

class DownloadPerformanceMessageParser : public MessageParser<telemetry::DownloadPerformance> {
 public:
  bool ParseField(const std::string& key, const std::string& value) override;
  // Only a summary that moved bytes or met an error status is worth sending.
  bool ShouldSend() override;
};

class TransparentProxyMessageParser : public MessageParser<telemetry::TransparentProxy> {
 public:
  // Vetoes every pair until "pattern=transparentProxy" has been seen, so the
  // pattern must be the line's first pair after level and subsystem.
  bool ParseField(const std::string& key, const std::string& value) override;

 private:
  bool patternMatched_ = false;
};

class TruncatedErrorMessageParser : public MessageParser<telemetry::TruncatedError> {
 public:
  bool ParseField(const std::string& key, const std::string& value) override;
};

class GarbageCollectionMessageParser : public MessageParser<telemetry::GarbageCollection> {
 public:
  bool ParseField(const std::string& key, const std::string& value) override;
};

class RepairSummaryMessageParser : public MessageParser<telemetry::RepairDetails> {
 public:
  bool ParseField(const std::string& key, const std::string& value) override;
};

class RepairFailureMessageParser : public MessageParser<telemetry::RepairFailure> {
 public:
  bool ParseField(const std::string& key, const std::string& value) override;
};

// Every pair but the product goes into data as "|key=value|key=value|".
class UnrecognizedMessageParser : public MessageParser<telemetry::Unrecognized> {
 public:
  bool ParseField(const std::string& key, const std::string& value) override;
};

}  // namespace kavo
