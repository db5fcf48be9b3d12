// Install forms come from the Agent and register instructions from the
// product's configuration: reading and rewriting them must never crash, and
// what is written must read back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/Agent/InstallForm.h"
#include "src/json/Exception.h"
#include "src/json/Reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (Agent::WriteRegisterInstructions(out, "", text, size % 2 == 0, text.substr(0, 8))) {
    json::Object back;
    json::Reader::Read(out, back);  // throws (and so fails the run) when it is not JSON
  }
  json::Object object;
  try {
    json::Reader::Read(text, object);
  } catch (const json::Exception&) {
    return 0;
  }
  Agent::InstallForm form;
  Agent::ParseInstallForm(object, form);
  json::GetInstallForm(object, "form", form);

  // The user's answers echo what the form offered.
  Agent::LocalRequestInfo info;
  info.game_dir = form.game_dir.game_dir;
  info.eula = form.eula.eula;
  if (!form.language.list.empty()) info.primary_language = form.language.list.front();
  info.languages = form.language.language;
  info.authentication_key = form.authentication_key.authentication_key;
  info.tome = form.tome_path.tome_path;
  info.installType = static_cast<Agent::InstallType>(form.tome_path.error & 3);
  info.finalized = form.finalized;
  Agent::WriteInstallFormAnswer(out, info);
  json::Object answer;
  json::Reader::Read(out, answer);
  return 0;
}
