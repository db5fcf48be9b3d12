/*
 * Maps field names to the setters of the five BI messages, one overload for each pair of message
 * and value type. ProtobufSink passes every field it receives to the overload its message and the
 * field's type select, and the overload compares the name with those it knows. An unknown name, or
 * a known name with another type, changes nothing and raises no error. The session id is in none
 * of these tables, because the sink takes it from the analytics context.
 */
#include "src/BootstrapperAnalytics/ProtobufSink.h"

namespace qha::analytics {
namespace {

// The Agent versions' "not installed".
constexpr int32_t kNoAgentVersion = -1;

}  // namespace

// ProtobufSink calls an overload for each of four value types whatever its message is, so a
// message without fields of a type still needs an empty overload for the template to compile.
void SetMessageField(QHAV::BI::SessionGenerate&, const Field<int32_t>&) {}
// A field named "session_id" is dropped here although the message has one; only the context sets
// it.
void SetMessageField(QHAV::BI::SessionGenerate& message, const Field<uint64_t>& field) {
  if (field.name == "timestamp") message.set_timestamp(field.value);
}
void SetMessageField(QHAV::BI::SessionGenerate&, const Field<bool>&) {}
void SetMessageField(QHAV::BI::SessionGenerate& message, const Field<std::string>& field) {
  if (field.name == "uuid") message.set_uuid(field.value);
}

// Unlike the install report's overload, this one has no "not installed" value: a version of -1 is
// stored and sent.
void SetMessageField(QHAV::BI::BootstrapperSelfPatch& message, const Field<int32_t>& field) {
  if (field.name == "old_version")
    message.set_old_version(field.value);
  else if (field.name == "new_version")
    message.set_new_version(field.value);
}
void SetMessageField(QHAV::BI::BootstrapperSelfPatch& message, const Field<uint64_t>& field) {
  if (field.name == "timestamp") message.set_timestamp(field.value);
}
void SetMessageField(QHAV::BI::BootstrapperSelfPatch&, const Field<bool>&) {}
void SetMessageField(QHAV::BI::BootstrapperSelfPatch& message, const Field<std::string>& field) {
  if (field.name == "mfil_url") message.set_mfil_url(field.value);
}

// The check comes before the names, so it covers both versions. With beta_agent_version at -1 the
// setter is not called, the message reports the field as absent, and nothing is written for it.
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<int32_t>& field) {
  if (field.value == kNoAgentVersion) return;
  if (field.name == "retail_agent_version")
    message.set_retail_agent_version(field.value);
  else if (field.name == "beta_agent_version")
    message.set_beta_agent_version(field.value);
}
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<uint64_t>& field) {
  if (field.name == "timestamp") message.set_timestamp(field.value);
}
// The name must match the schema's spelling letter for letter; a field sent as
// "is_bootstrapper_setup" would be dropped silently.
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<bool>& field) {
  if (field.name == "is_bootstapper_setup") message.set_is_bootstapper_setup(field.value);
}
// The step is the only text this message takes, so a "uuid" field, valid for other messages, is
// ignored here.
void SetMessageField(QHAV::BI::BootstrapperInstallReport& message, const Field<std::string>& field) {
  if (field.name == "step") message.set_step(field.value);
}

void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<int32_t>& field) {
  if (field.name == "bootstrapper_version") message.set_bootstrapper_version(field.value);
}
void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<uint64_t>& field) {
  if (field.name == "timestamp") message.set_timestamp(field.value);
}
void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<bool>& field) {
  if (field.name == "is_igr_mode") message.set_is_igr_mode(field.value);
}
// Names are compared exactly, including case, and the last value set for a name replaces earlier
// ones.
void SetMessageField(QHAV::BI::BootstrapperSession& message, const Field<std::string>& field) {
  if (field.name == "step")
    message.set_step(field.value);
  else if (field.name == "uuid")
    message.set_uuid(field.value);
  else if (field.name == "game_uid")
    message.set_game_uid(field.value);
  else if (field.name == "game_locale")
    message.set_game_locale(field.value);
}

void SetMessageField(QHAV::BI::BootstrapperError& message, const Field<int32_t>& field) {
  if (field.name == "bootstrapper_version") message.set_bootstrapper_version(field.value);
}
void SetMessageField(QHAV::BI::BootstrapperError& message, const Field<uint64_t>& field) {
  if (field.name == "timestamp") message.set_timestamp(field.value);
}
void SetMessageField(QHAV::BI::BootstrapperError&, const Field<bool>&) {}
// The order in which these are set does not matter to the receiver's bytes: protobuf writes them
// by field number.
void SetMessageField(QHAV::BI::BootstrapperError& message, const Field<std::string>& field) {
  if (field.name == "step")
    message.set_step(field.value);
  else if (field.name == "error_type")
    message.set_error_type(field.value);
  else if (field.name == "error_message")
    message.set_error_message(field.value);
  else if (field.name == "context")
    message.set_context(field.value);
  else if (field.name == "bootstrapper_state")
    message.set_bootstrapper_state(field.value);
}

}  // namespace qha::analytics
