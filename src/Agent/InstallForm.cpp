/*
 * Turns the Agent's install form from JSON into an InstallForm, and writes the user's answers and
 * register requests back as JSON text. GetInstallForm finds the form inside a larger reply and
 * passes it to ParseInstallForm, which runs one reader per section; these share ReadSection, which
 * settles what a missing or mistyped section means. Writing goes the other way: members are
 * gathered in an Object, whose insertion order becomes the order of the text.
 */
#include "src/Agent/InstallForm.h"

#include <algorithm>

#include "src/json/Exception.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"
#include "src/json/Writer.h"

namespace Agent {
namespace {

// Null when the member is missing (*present false) or not an Object.
const json::Object* ObjectMember(const json::Object& form, const std::string& key, bool* present) {
  auto it = form.Find(key);
  *present = it != form.end();
  if (!*present) return nullptr;
  // AsObject throws for any other type; the caller tells that from a missing member by *present,
  // which is already set.
  try {
    return &it->element.AsObject();
  } catch (const json::Exception&) {
    return nullptr;
  }
}

// The type check comes before the reset, so a mistyped member leaves the old section in place,
// while a fill that fails leaves it emptied or partly filled.
template <typename Section, typename Fill>
bool ReadSection(const json::Object& form, const std::string& key, Section& section, Fill fill) {
  bool present = false;
  const json::Object* object = ObjectMember(form, key, &present);
  if (present && !object) return false;
  section = Section();
  if (!object) return true;
  return fill(*object);
}

}  // namespace

bool ParseEula(const json::Object& form, const std::string& key, InstallForm::Eula& section) {
  return ReadSection(form, key, section, [&](const json::Object& o) {
    // The results of these lookups are ignored: a member that is missing or of another type keeps
    // the default from the reset.
    json::GetString(o, "url", section.url);
    json::GetBool(o, "eula", section.eula);
    json::GetInt(o, "error", section.error);
    return true;
  });
}

bool ParseTomePath(const json::Object& form, const std::string& key, InstallForm::TomePath& section) {
  return ReadSection(form, key, section, [&](const json::Object& o) {
    json::GetInt(o, "error", section.error);
    json::GetString(o, "tome_path", section.tome_path);
    json::GetString(o, "tome_dir", section.tome_dir);
    json::GetString(o, "tome_torrent", section.tome_torrent);
    return true;
  });
}

bool ParseGameDir(const json::Object& form, const std::string& key, InstallForm::GameDir& section) {
  return ReadSection(form, key, section, [&](const json::Object& o) {
    // Read first, so a refusal leaves the other fields at their defaults: {"default": "/g"} fails
    // with default_ still empty.
    if (!json::GetInt64(o, "required_space", section.required_space)) return false;
    json::GetString(o, "default", section.default_);
    json::GetString(o, "dirname", section.dirname);
    json::GetString(o, "game_dir", section.game_dir);
    json::GetBool(o, "replace_install", section.replace_install);
    json::GetInt(o, "warning", section.warning);
    json::GetInt(o, "error", section.error);
    return true;
  });
}

bool ParseLanguage(const json::Object& form, const std::string& key, InstallForm::Language& section) {
  return ReadSection(form, key, section, [&](const json::Object& o) {
    // An array of numbers only is "not usable"; an empty array is.
    if (!json::GetStringArray(o, "list", section.list)) return false;
    json::GetStringArray(o, "default", section.default_);
    json::GetStringArray(o, "language", section.language);
    json::GetInt(o, "error", section.error);
    return true;
  });
}

bool ParseAuthenticationKey(const json::Object& form, const std::string& key, InstallForm::AuthenticationKey& section) {
  return ReadSection(form, key, section, [&](const json::Object& o) {
    json::GetStringArray(o, "url", section.url);
    json::GetString(o, "authentication_key", section.authentication_key);
    json::GetInt(o, "error", section.error);
    return true;
  });
}

// A refusal leaves a mixed form: if game_dir fails, eula and tome_path are already new, while
// language, authentication_key and finalized keep their earlier values.
bool ParseInstallForm(const json::Object& form, InstallForm& out) {
  if (!ParseEula(form, "eula", out.eula)) return false;
  if (!ParseTomePath(form, "tome_path", out.tome_path)) return false;
  if (!ParseGameDir(form, "game_dir", out.game_dir)) return false;
  if (!ParseLanguage(form, "language", out.language)) return false;
  if (!ParseAuthenticationKey(form, "authentication_key", out.authentication_key)) return false;
  // Reset by hand, as it belongs to no section; otherwise a missing or non-Boolean member would
  // keep the earlier value.
  out.finalized = false;
  json::GetBool(form, "finalized", out.finalized);
  return true;
}

void WriteInstallFormAnswer(std::string& out, const LocalRequestInfo& info) {
  json::Object answer;
  if (!info.game_dir.empty()) answer["game_dir"] = info.game_dir;
  if (info.eula) answer["eula"] = true;
  // The primary language goes first and is not repeated; other duplicates stay. Primary enUS with
  // deDE, enUS, deDE gives enUS, deDE, deDE. Without a primary one the whole list is left out.
  if (!info.primary_language.empty()) {
    json::Array languages;
    languages.Append(json::UnknownElement(info.primary_language));
    for (const std::string& language : info.languages)
      if (language != info.primary_language) languages.Append(json::UnknownElement(language));
    answer["language"] = languages;
  }
  if (!info.selected_locale_audio.empty()) answer["selected_locale_audio"] = info.selected_locale_audio;
  if (!info.selected_locale.empty()) answer["selected_locale"] = info.selected_locale;
  if (!info.shortcut.empty()) answer["shortcut"] = info.shortcut;
  if (!info.authentication_key.empty()) answer["authentication_key"] = info.authentication_key;
  if (info.finalized) answer["finalized"] = true;
  // Unlike the texts above, tome is written even when empty; an install type that is neither of
  // these two writes no medium.
  if (info.installType == INSTALL_TORRENT)
    answer["tome_torrent"] = info.tome;
  else if (info.installType == INSTALL_DISK)
    answer["tome_path"] = info.tome;
  out.clear();
  json::Writer writer(out);
  writer.Visit(answer);
}

bool WriteRegisterInstructions(std::string& out, const std::string& instructionsUrl,
                               const std::string& instructionsJson, bool includeUid, const std::string& uid) {
  // Emptied before the inputs are read, so `out` must not be the same string as one of them.
  out.clear();
  json::Object document;
  if (!instructionsUrl.empty()) {
    document["instructions_url"] = instructionsUrl;
  } else {
    try {
      json::Reader::Read(instructionsJson, document);
    } catch (const json::Exception&) {
      return false;
    }
  }
  // Set after the instructions are read, so it overrides a "uid" they contain, which keeps its
  // place; otherwise it is added at the end.
  if (includeUid) document["uid"] = uid;
  json::Writer writer(out);
  writer.Visit(document);
  return true;
}

}  // namespace Agent

namespace json {

bool GetInstallForm(const Object& object, const std::string& name, Agent::InstallForm& form) {
  auto it = object.Find(name);
  if (it == object.end()) return false;
  // Covers AsObject, which throws when the member is no Object; the form is then untouched.
  try {
    return Agent::ParseInstallForm(it->element.AsObject(), form);
  } catch (const json::Exception&) {
    return false;
  }
}

}  // namespace json
