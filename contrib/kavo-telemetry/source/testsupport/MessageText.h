#pragma once

#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace kavo::testing {

// A telemetry message as tests compare it: its short name and its present
// fields in number order, "Name{field=value,...}".
std::string MessageText(const google::protobuf::MessageLite& message);

// Keeps a copy of every message a parser hands to its callback.
struct ReceivedMessages {
  std::vector<std::unique_ptr<google::protobuf::Message>> messages;

  void Add(const google::protobuf::MessageLite& message);
  std::vector<std::string> Texts() const;
};

}  // namespace kavo::testing
