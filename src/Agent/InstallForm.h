#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "src/Agent/GameData.h"
#include "src/json/Elements.h"

namespace Agent {

// The Agent's install form: what it proposes and asks while it installs a
// game. Every field is zero, false or empty until read from a form.
class InstallForm : public Corvanta::Lock::RefCounted {
 public:
  InstallForm() : RefCounted(0) {}

  struct GameDir {
    int32_t error = 0;
    int32_t warning = 0;
    std::string default_;  // "default"
    std::string dirname;
    int64_t required_space = 0;
    bool replace_install = false;
    std::string game_dir;
  } game_dir;

  struct AuthenticationKey {
    std::vector<std::string> url;
    std::string authentication_key;
    int32_t error = 0;
  } authentication_key;

  struct TomePath {
    std::string tome_path;
    std::string tome_dir;
    std::string tome_torrent;
    int32_t error = 0;
  } tome_path;

  struct Language {
    std::vector<std::string> default_;  // "default"
    std::vector<std::string> list;
    std::vector<std::string> language;
    int32_t error = 0;
  } language;

  struct Eula {
    std::string url;
    bool eula = false;
    int32_t error = 0;
  } eula;

  bool finalized = false;
};

// Each section reader: a missing member empties the section and succeeds; a
// member that is not an Object fails; otherwise the section is emptied and
// filled. ParseGameDir also fails without a Number "required_space", and
// ParseLanguage without a "list" array that is empty or holds a String.
bool ParseEula(const json::Object& form, const std::string& key, InstallForm::Eula& section);
bool ParseTomePath(const json::Object& form, const std::string& key, InstallForm::TomePath& section);
bool ParseGameDir(const json::Object& form, const std::string& key, InstallForm::GameDir& section);
bool ParseLanguage(const json::Object& form, const std::string& key, InstallForm::Language& section);
bool ParseAuthenticationKey(const json::Object& form, const std::string& key, InstallForm::AuthenticationKey& section);

// Reads the sections in the order eula, tome_path, game_dir, language,
// authentication_key, stopping with false at the first that fails; then "finalized".
bool ParseInstallForm(const json::Object& form, InstallForm& out);

// The user's answers as the Agent takes them; `out` is emptied first.
void WriteInstallFormAnswer(std::string& out, const LocalRequestInfo& info);

// The body of a register request: {"instructions_url"} when a URL is given,
// else the instructions text; "uid" set when asked. False, with `out` empty,
// when the instructions text is not a JSON object.
bool WriteRegisterInstructions(std::string& out, const std::string& instructionsUrl,
                               const std::string& instructionsJson, bool includeUid, const std::string& uid);

}  // namespace Agent

namespace json {
// The Object member of that name read as an install form; false when it is
// missing, not an Object, or the form is refused (sections read stay).
bool GetInstallForm(const Object& object, const std::string& name, Agent::InstallForm& form);
}  // namespace json
