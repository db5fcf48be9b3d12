/*
 * Small services over the platform layer: resource and embedded text lookup, user rights,
 * identifiers made from new UUIDs, and the string preferences of one domain. Lookups of embedded
 * text and preferences do not report a missing value: they give an empty string or leave the
 * caller's value alone. Preference reads and writes build their key through MakePreferenceKey, so
 * either separator style reaches the same entry.
 */
#include "src/Bootstrapper/PlatformHelpers.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <sstream>

#include "base/hash/Fnv.h"
#include "base/log/qhav/Message.h"
#include "platform/bundle/Bundle.h"
#include "platform/bundle/PropertyList.h"
#include "platform/preferences/Preferences.h"

namespace Bootstrapper {
namespace {

const char kPreferenceDomain[] = "quillhaven";
const char kErrorReporterPreferences[] = "/com.corvanta.corvantaerror.plist";
const char kUserUuidKey[] = "UserUUID";

std::string NewUuidText() {
  uuid_t uuid;
  uuid_generate(uuid);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace

std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name) {
  return platform::bundle::ResourcesPath(bundlePath) + "/" + name;
}

std::string GetEmbeddedData() {
  auto path = platform::bundle::ResourcePath("embeddeddata", "");
  if (!path) return std::string();
  auto text = platform::bundle::ReadFileUtf8(*path);
  return text ? *text : std::string();
}

bool IsAdministrator() {
  // A copy started with administrator rights runs as root here.
  return ::geteuid() == 0;
}

bool IsNotAdministrator() { return !IsAdministrator(); }

// The real user id, while IsAdministrator tests the effective one; the two can differ in a
// set-user-ID process.
std::string GetCurrentUserIdText() {
  std::ostringstream out;
  out << ::getuid();
  return out.str();
}

std::string GetErrorReporterUserUUID() {
  const std::string path = platform::preferences::PreferencesFolder() + kErrorReporterPreferences;
  auto preferences = platform::bundle::PropertyList::ReadFile(path);
  if (preferences) {
    auto existing = preferences->GetString(kUserUuidKey);
    // An empty entry counts as missing and is replaced.
    if (existing && !existing->empty()) return *existing;
  }
  const std::string uuid = NewUuidText();
  // The file belongs to the error reporter; without a readable one nothing is
  // written, so each call answers a new UUID.
  if (preferences) {
    preferences->SetString(kUserUuidKey, uuid);
    // When storing fails, the new UUID is still returned to the caller.
    if (!preferences->WriteFileAtomically(path)) {
      MAIN_LOG(LEVEL_WARNING) << "Failed to store the error reporter's user UUID in " << path;
    }
  }
  return uuid;
}

uint64_t HashNewUuid() {
  const std::string text = NewUuidText();
  return Corvanta::Hash::Fnv1a64Upper(text.c_str(), text.size());
}

void GenerateSessionHash(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // The largest 64-bit value has 20 digits, so 21 bytes hold every hash; a smaller buffer gets a
  // cut but terminated text.
  std::snprintf(buffer, size, "%llu", static_cast<unsigned long long>(HashNewUuid()));
}

std::string MakePreferenceKey(const std::string& section, const std::string& name) {
  std::string key;
  if (section.empty())
    key = name;
  else if (section.back() == '\\' || section.back() == '/')
    key = section + name;
  else
    key = section + "\\" + name;
  // "Launcher" and "Locale" were joined to "Launcher\Locale" and become "Launcher/Locale" here.
  // Backslashes inside the section or the name are turned as well.
  for (char& c : key)
    if (c == '\\') c = '/';
  return key;
}

void SavePreference(const std::string& section, const std::string& name, const std::string& value) {
  const platform::preferences::Domain domain(kPreferenceDomain);
  if (!domain.WriteString(MakePreferenceKey(section, name), value)) {
    MAIN_LOG(LEVEL_WARNING) << "Failed to save preference " << MakePreferenceKey(section, name) << " to "
                            << domain.Path();
  }
}

void ReadPreference(const std::string& section, const std::string& name, std::string& out) {
  const platform::preferences::Domain domain(kPreferenceDomain);
  // out is assigned only when a value is stored, so a caller can put its default there first.
  if (auto value = domain.ReadString(MakePreferenceKey(section, name))) out = *value;
}

}  // namespace Bootstrapper
