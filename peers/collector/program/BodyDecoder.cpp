/*
 * Turns a request's body into a list of named text fields, choosing the decoder from the headers.
 * DecodeBody tries a type named in a header first, then the telemetry envelope for octet streams,
 * and treats other non-empty bodies as forms. DecodeFull finds a message class by name at run time
 * and hands the parsed message to ListMessage, which walks it by reflection; the envelope reader
 * takes the same path for the message it carries. The protobuf decoders add fields only after
 * their parse succeeded, so a failure leaves no partial list.
 */
#include "peers/collector/program/BodyDecoder.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "contrib/kavo-telemetry/proto/Compaction.pb.h"
#include "contrib/kavo-telemetry/proto/DownloadPerformance.pb.h"
#include "contrib/kavo-telemetry/proto/GarbageCollection.pb.h"
#include "contrib/kavo-telemetry/proto/RepairDetails.pb.h"
#include "contrib/kavo-telemetry/proto/RepairFailure.pb.h"
#include "contrib/kavo-telemetry/proto/TransparentProxy.pb.h"
#include "contrib/kavo-telemetry/proto/TruncatedError.pb.h"
#include "contrib/kavo-telemetry/proto/Unrecognized.pb.h"
#include "contrib/kavo-telemetry/proto/telemetry_envelope.pb.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappererror.pb.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappersession.pb.h"
#include "src/BootstrapperAnalytics/Protocol/installreport.pb.h"
#include "src/BootstrapperAnalytics/Protocol/selfPatch.pb.h"
#include "src/BootstrapperAnalytics/Protocol/session_generate.pb.h"

namespace peers {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Fields = std::vector<std::pair<std::string, std::string>>;
namespace Kavo = Corvanta::Telemetry::Distribution::Kavo;

// Naming each class keeps its generated code (and its descriptor) linked in.
const std::map<std::string, const Message*>& KnownMessages() {
  // Built once, on first use. The default instances belong to the generated code, so the map holds
  // plain pointers and must not free them.
  static const std::map<std::string, const Message*> known = [] {
    std::map<std::string, const Message*> m;
    for (const Message* prototype : std::initializer_list<const Message*>{
             &QHAV::BI::SessionGenerate::default_instance(), &QHAV::BI::BootstrapperSelfPatch::default_instance(),
             &QHAV::BI::BootstrapperInstallReport::default_instance(),
             &QHAV::BI::BootstrapperSession::default_instance(), &QHAV::BI::BootstrapperError::default_instance(),
             &Kavo::Compaction::default_instance(), &Kavo::DownloadPerformance::default_instance(),
             &Kavo::GarbageCollection::default_instance(), &Kavo::RepairDetails::default_instance(),
             &Kavo::RepairFailure::default_instance(), &Kavo::TransparentProxy::default_instance(),
             &Kavo::TruncatedError::default_instance(), &Kavo::Unrecognized::default_instance()})
      m[prototype->GetTypeName()] = prototype;
    return m;
  }();
  return known;
}

// Nine significant digits are enough to tell any two floats apart, though a double may be
// shortened. The float 0.1 prints as 0.100000001, the double 0.1 as 0.1.
std::string FloatText(double value) {
  std::ostringstream out;
  out.precision(9);
  out << value;
  return out.str();
}

// Appends the set fields as name and text, calling itself for sub-messages with the path so far as
// prefix: field "b" inside field "a" is listed as "a.b".
void ListMessage(const Message& message, const std::string& prefix, Fields& out) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> present;
  // ListFields gives only the fields that are present, ordered by field number and not by their
  // place in the body.
  reflection->ListFields(message, &present);
  for (const FieldDescriptor* field : present) {
    const std::string name = prefix + field->name();
    // Repeated fields, maps among them, are given by their count alone; the single-value getters
    // below must not be called on them.
    if (field->is_repeated()) {
      out.emplace_back(name, "(repeated " + std::to_string(reflection->FieldSize(message, field)) + ")");
      continue;
    }
    std::string value;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        value = std::to_string(reflection->GetInt32(message, field));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        value = std::to_string(reflection->GetInt64(message, field));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        value = std::to_string(reflection->GetUInt32(message, field));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        value = std::to_string(reflection->GetUInt64(message, field));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        value = FloatText(reflection->GetFloat(message, field));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        value = FloatText(reflection->GetDouble(message, field));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        value = reflection->GetBool(message, field) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        value = reflection->GetEnum(message, field)->name();
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        value = reflection->GetString(message, field);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The "{}" entry shows the sub-message as present even when none of its fields is set. The
        // continue below moves on to the next field, past the common emplace_back, which would
        // list this one again with an empty value.
        out.emplace_back(name, "{}");
        ListMessage(reflection->GetMessage(message, field), name + ".", out);
        continue;
    }
    out.emplace_back(name, value);
  }
  // Fields the class does not define survive parsing as unknown ones; a single entry under this
  // message's prefix tells that there were some.
  if (reflection->GetUnknownFields(message).field_count() > 0) out.emplace_back(prefix + "(unknown)", "");
}

// Gives false, with `out` untouched, when no linked class has that full name, or when the bytes
// are malformed or lack a required field.
bool DecodeFull(const std::string& typeName, const std::string& bytes, const std::string& prefix, Fields& out) {
  const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(typeName);
  if (!descriptor) return false;
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  if (!prototype) return false;
  // The factory keeps the prototype; New makes a fresh message that the caller owns.
  std::unique_ptr<Message> message(prototype->New());
  if (!message->ParseFromString(bytes)) return false;
  ListMessage(*message, prefix, out);
  return true;
}

// The envelope is a lite message: no reflection, so its fields are listed by hand.
bool DecodeEnvelope(const std::string& bytes, Fields& out) {
  Corvanta::Telemetry::Envelope envelope;
  if (!envelope.ParseFromString(bytes)) return false;
  if (envelope.has_context()) {
    const auto& context = envelope.context();
    out.emplace_back("context", "{}");
    if (context.has_program_info()) {
      const auto& info = context.program_info();
      out.emplace_back("context.program_info", "{}");
      if (info.has_area()) out.emplace_back("context.program_info.area", info.area());
      if (info.has_program()) out.emplace_back("context.program_info.program", info.program());
      if (info.has_string_3()) out.emplace_back("context.program_info.string_3", info.string_3());
      // Only its presence is listed, as for host_info, trace_info and flow_info below.
      if (info.has_sdk_info()) out.emplace_back("context.program_info.sdk_info", "{}");
    }
    if (context.has_uint64_2()) out.emplace_back("context.uint64_2", std::to_string(context.uint64_2()));
    if (context.has_int64_3()) out.emplace_back("context.int64_3", std::to_string(context.int64_3()));
    if (context.has_host_info()) out.emplace_back("context.host_info", "{}");
    if (context.has_trace_info()) out.emplace_back("context.trace_info", "{}");
    if (context.has_string_6()) out.emplace_back("context.string_6", context.string_6());
    if (context.has_uint32_7()) out.emplace_back("context.uint32_7", std::to_string(context.uint32_7()));
    if (context.has_uint64_8()) out.emplace_back("context.uint64_8", std::to_string(context.uint64_8()));
    if (context.has_uint64_9()) out.emplace_back("context.uint64_9", std::to_string(context.uint64_9()));
  }
  if (envelope.has_message_package()) out.emplace_back("message_package", envelope.message_package());
  if (envelope.has_message_name()) out.emplace_back("message_name", envelope.message_name());
  if (envelope.has_message_data()) out.emplace_back("message_data", envelope.message_data());
  if (envelope.has_flow_info()) out.emplace_back("flow_info", "{}");
  if (!envelope.unknown_fields().empty()) out.emplace_back("(unknown)", "");
  // The envelope names the class of its payload: package "a.b" and name "C" give "a.b.C", an empty
  // package just "C". A payload that cannot be decoded is marked and does not fail the envelope,
  // whose own fields are already listed.
  if (envelope.has_message_data() && envelope.has_message_name()) {
    std::string full = envelope.message_package().empty() ? envelope.message_name()
                                                          : envelope.message_package() + "." + envelope.message_name();
    if (!DecodeFull(full, envelope.message_data(), "message.", out)) out.emplace_back("message", "(unparsed)");
  }
  return true;
}

// Splits at "&" and then at the first "=" of each piece, so "a=1=2" gives "a" and "1=2". Values
// stay raw, with no percent or plus decoding.
Fields DecodeForm(const std::string& body) {
  Fields fields;
  size_t start = 0;
  // The bound includes the size, so an empty last piece is listed too. For "a=1&b" the pieces
  // start at 0 and 4; then start becomes 6, past the size of 5, and the loop ends.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string piece = body.substr(start, end - start);
    size_t equals = piece.find('=');
    if (equals == std::string::npos)
      fields.emplace_back(piece, "");
    else
      fields.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
    start = end + 1;
  }
  return fields;
}

}  // namespace

// The headers and body must be filled in before the call. The header naming a type wins over
// Content-Type; when neither applies and the body is empty, decodedType and fields are left as
// they were.
void DecodeBody(CollectedRequest& request) {
  KnownMessages();
  if (auto type = request.Header("irrh-x-proto-message-type")) {
    Fields fields;
    if (DecodeFull(*type, request.body, "", fields)) {
      request.decodedType = *type;
      request.fields = std::move(fields);
    } else {
      request.decodedType = "unparsed";
    }
    return;
  }
  auto contentType = request.Header("Content-Type");
  // An exact comparison: a value with parameters after the type falls through to the form branch.
  if (contentType && *contentType == "application/octet-stream") {
    Fields fields;
    if (DecodeEnvelope(request.body, fields)) {
      request.decodedType = Corvanta::Telemetry::Envelope::default_instance().GetTypeName();
      request.fields = std::move(fields);
    } else {
      request.decodedType = "unparsed";
    }
    return;
  }
  if (!request.body.empty()) {
    request.decodedType = "form";
    request.fields = DecodeForm(request.body);
  }
}

}  // namespace peers
