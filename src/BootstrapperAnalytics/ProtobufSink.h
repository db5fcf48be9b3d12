/*
 * Collects named fields in a protobuf message and gives the posting base class what it needs to
 * send it. ProtobufSink is a template over the message type: its field setters call the
 * SetMessageField overload for that message, and the context supplies the session id.
 * ProtobufSinkDispatcher then reads the result through the virtual methods, asking first whether
 * the message is complete, then for its bytes and type name. A further message type needs its own
 * four SetMessageField overloads and a registration before it can be created by name.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "src/BootstrapperAnalytics/ProtobufSinkDispatcher.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappererror.pb.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappersession.pb.h"
#include "src/BootstrapperAnalytics/Protocol/installreport.pb.h"
#include "src/BootstrapperAnalytics/Protocol/selfPatch.pb.h"
#include "src/BootstrapperAnalytics/Protocol/session_generate.pb.h"

namespace qha::analytics {

// Field tables of the five BI messages: each sets the message field of the
// field's name when the name and type are in the message's table.
void SetMessageField(QHAV::BI::SessionGenerate& message, const Field<int32_t>& field);
void SetMessageField(QHAV::BI::SessionGenerate& message, const Field<uint64_t>& field);
void SetMessageField(QHAV::BI::SessionGenerate& message, const Field<bool>& field);
void SetMessageField(QHAV::BI::SessionGenerate& message, const Field<std::string>& field);
void SetMessageField(QHAV::BI::BootstrapperSelfPatch& message, const Field<int32_t>& field);
void SetMessageField(QHAV::BI::BootstrapperSelfPatch& message, const Field<uint64_t>& field);
void SetMessageField(QHAV::BI::BootstrapperSelfPatch& message, const Field<bool>& field);
void SetMessageField(QHAV::BI::BootstrapperSelfPatch& message, const Field<std::string>& field);
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<int32_t>& field);
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<uint64_t>& field);
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<bool>& field);
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<std::string>& field);
void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<int32_t>& field);
void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<uint64_t>& field);
void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<bool>& field);
void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<std::string>& field);
void SetMessageField(QHAV::BI::BootstrapperError& message, const Field<int32_t>& field);
void SetMessageField(QHAV::BI::BootstrapperError& message, const Field<uint64_t>& field);
void SetMessageField(QHAV::BI::BootstrapperError& message, const Field<bool>& field);
void SetMessageField(QHAV::BI::BootstrapperError& message, const Field<std::string>& field);

// A sink holding one BI message, filled by field name.
template <typename Message>
class ProtobufSink : public ProtobufSinkDispatcher {
 public:
  // The URL is only handed to the base class, which posts to it; the message starts out empty.
  explicit ProtobufSink(std::string ingestUrl) : ProtobufSinkDispatcher(std::move(ingestUrl)) {}

  using Sink::SetField;
  // The options are kept for the two logging questions below. Whether the sink is enabled is not
  // checked here; SinkBI does that before it dispatches.
  void SetOptions(const SinkOptions& options) override { options_ = options; }
  // Declaring any SetField here would hide the base class's other overloads, which the using
  // declaration keeps visible. An int64, uint32, float or double field therefore reaches Sink's
  // empty method and is dropped, instead of being converted to one of these four types.
  void SetField(const Field<int32_t>& field) override { SetMessageField(message_, field); }
  void SetField(const Field<uint64_t>& field) override { SetMessageField(message_, field); }
  void SetField(const Field<bool>& field) override { SetMessageField(message_, field); }
  void SetField(const Field<std::string>& field) override { SetMessageField(message_, field); }
  // Of the whole context only the session id goes into the message; the rest is ignored.
  void SetContext(const AnalyticsContext& context) override { message_.set_session_id(context.session_id); }

  // Protobuf's own test that all required fields are set. An empty SessionGenerate passes it, so a
  // message need not hold any field to be sent.
  bool IsInitialized() const override { return message_.IsInitialized(); }
  // The size is computed from the message, not from the stream, so the caller can compare it with
  // the bytes that really arrived. The result is false when writing to the stream fails.
  bool Serialize(std::ostream& out, int32_t& size) const override {
    size = static_cast<int32_t>(message_.ByteSizeLong());
    return message_.SerializeToOstream(&out);
  }
  std::string GetTypeName() const override { return message_.GetTypeName(); }
  // Readable text with all field values; the dispatcher asks for it only when packets are to be
  // logged.
  std::string GetDebugString() const override { return message_.DebugString(); }
  bool LogsResponses() const override { return options_.logResponses; }
  bool LogsPackets() const override { return options_.logPackets; }

  const Message& GetMessage() const { return message_; }
  const SinkOptions& Options() const { return options_; }

 private:
  Message message_;
  SinkOptions options_;
};

}  // namespace qha::analytics
