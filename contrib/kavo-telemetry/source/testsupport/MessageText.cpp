/*
 * Renders protobuf messages as short text through reflection and keeps copies of received
 * messages, so that tests can compare them as strings. ReceivedMessages stores full messages in
 * Add, and Texts later passes each one to MessageText.
 */
#include "contrib/kavo-telemetry/source/testsupport/MessageText.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <sstream>

namespace kavo::testing {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::string MessageText(const google::protobuf::MessageLite& lite) {
  const auto* message = dynamic_cast<const Message*>(&lite);
  // Lite messages have no reflection, so the type name is the most that can be given.
  if (!message) return "(lite) " + lite.GetTypeName();
  const auto* reflection = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  std::ostringstream out;
  out << message->GetDescriptor()->name() << "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDescriptor* f = fields[i];
    if (i) out << ",";
    out << f->name() << "=";
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out << reflection->GetInt32(*message, f);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out << reflection->GetInt64(*message, f);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // A stream prints six significant digits by default: 1234567 comes out as 1.23457e+06.
        out << reflection->GetFloat(*message, f);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out << (reflection->GetBool(*message, f) ? "true" : "false");
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        out << reflection->GetString(*message, f);
        break;
      default:
        // Other types, such as enums, doubles and nested messages, show up as present but without
        // their value.
        out << "?";
        break;
    }
  }
  out << "}";
  return out.str();
}

void ReceivedMessages::Add(const google::protobuf::MessageLite& lite) {
  if (const auto* message = dynamic_cast<const Message*>(&lite)) {
    // New() makes an empty message of the same concrete type, owned by the caller, so the copy
    // stays valid once the argument is gone. A lite message is passed over and leaves no entry.
    std::unique_ptr<Message> copy(message->New());
    copy->CopyFrom(*message);
    messages.push_back(std::move(copy));
  }
}

std::vector<std::string> ReceivedMessages::Texts() const {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(MessageText(*m));
  return texts;
}

}  // namespace kavo::testing
