#pragma once

#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace kavo {

// Turns the pairs of one analytic line into one telemetry message.
class IMessageParser {
 public:
  virtual ~IMessageParser() = default;
  // Applies one pair; false vetoes the whole line.
  virtual bool ParseField(const std::string& key, const std::string& value) = 0;
  // Asked once, after the line's last pair.
  virtual bool ShouldSend() = 0;
  virtual const google::protobuf::MessageLite& GetMessage() = 0;
};

}  // namespace kavo
