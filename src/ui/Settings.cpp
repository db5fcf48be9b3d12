/*
 * Turns the bundle's settings text into the one record the process shares. Instance loads it once
 * through Load, which reads the JSON and hands it to Parse. With a "game_map", Parse picks one
 * entry and calls itself on that entry alone. Parse reads the installer's game option for this, so
 * the option has to be set before the first call of Instance. Load turns JSON exceptions into
 * false, and fields filled before a failure keep their values.
 */
#include "src/ui/Settings.h"

#include <mutex>

#include "base/log/qhav/Message.h"
#include "platform/bundle/Bundle.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"
#include "src/ui/BundleResources.h"

namespace Bootstrapper {
namespace {

const json::UnknownElement* FindMember(const std::string& name, const json::Object& object) {
  auto it = object.Find(name);
  return it == object.end() ? nullptr : &it->element;
}

// The first call loads the document and no later one does again: a bundle
// whose settings do not read gives the same answer to every question, and
// the record never changes while another thread reads it.
std::once_flag g_loadOnce;

// A relative anchor path names a file of the bundle's own resource folder.
std::string InResources(const std::string& path) {
  // An empty path stays empty, since joining it to the folder would name the folder itself.
  if (path.empty() || path[0] == '/') return path;
  return platform::bundle::ResourcesPath(platform::bundle::MainBundlePath()) + "/" + path;
}

void ReadCodeSignature(const json::Object& object, Settings& settings) {
  json::Object signature;
  // Without this member, the process's code-signature settings stay as they were.
  if (!Settings::GetObject("CodeSignature", object, signature)) return;
  Corvanta::System::CodeSignatureSettings& s = settings.codeSignature;
  Settings::GetString("Organization", signature, s.expectedOrganization);
  if (Settings::GetString("TrustAnchorFile", signature, s.trustAnchorFile))
    s.trustAnchorFile = InResources(s.trustAnchorFile);
  if (Settings::GetString("TrustAnchorFolder", signature, s.trustAnchorFolder))
    s.trustAnchorFolder = InResources(s.trustAnchorFolder);
  settings.hasCodeSignature = true;
  Corvanta::System::SetCodeSignatureSettings(s);
  MAIN_LOG(LEVEL_INFO) << "Code signatures: organisation \"" << s.expectedOrganization << "\", anchors \""
                       << s.trustAnchorFile << "\" \"" << s.trustAnchorFolder << "\"";
}

}  // namespace

Settings& Settings::Instance() {
  static Settings settings;
  std::call_once(g_loadOnce, [] {
    MAIN_LOG(LEVEL_INFO) << "Initializing settings";
    std::string text;
    GetSettingsText(text);
    settings.Load(text);
  });
  return settings;
}

bool Settings::Load(const std::string& text) {
  try {
    json::Object object;
    json::Reader::Read(text, object);
    if (Parse(object)) {
      loaded = true;
      MAIN_LOG(LEVEL_INFO) << "Successfully initialized settings";
      return true;
    }
  } catch (const json::Exception&) {
  }
  MAIN_LOG(LEVEL_ERROR) << "Failed to parse settings";
  return false;
}

bool Settings::Parse(const json::Object& object) {
  bool ok = true;
  json::Object gameMap;
  if (GetObject("game_map", object, gameMap)) {
    hasGameMap = true;
    std::string key = GetInstallerOptions().game;
    // Cuts at the last underscore: "qx2_enUS" gives "qx2" and "a_b_c" gives "a_b", while "qx2"
    // stays whole.
    if (const auto underscore = key.rfind('_'); underscore != std::string::npos) key.resize(underscore);
    if (key.empty()) {
      MAIN_LOG(LEVEL_ERROR) << "No required UID specified for settings";
      // Without a game the first entry of the map is used, so the map must have one.
      if (gameMap.Empty()) return false;
      key = gameMap.begin()->name;
    }
    json::Object game;
    if (!GetObject(key, gameMap, game)) return false;
    return Parse(game);
  }

  GetBool("HasLocaleSpecificUid", object, hasLocaleSpecificUid);
  GetBool("IsAurelleTool", object, isAurelleTool);
  GetBool("IsLauncher", object, isLauncher);
  GetString("DefaultLocale", object, defaultLocale);
  GetString("DefaultRegion", object, defaultRegion);
  GetString("DetermineLocaleType", object, determineLocaleType);
  // A missing key only clears ok and reading goes on, so each missing key is logged and the later
  // fields are still filled.
  GetRequiredString("BaseSetupName", object, baseSetupName, ok);
  GetRequiredString("ProductUid", object, productUid, ok);
  GetRequiredString("ClientProductCode", object, clientProductCode, ok);
  GetRequiredString("ProductCode", object, productCode, ok);
  json::Object resources;
  if (GetObject("resource_map", object, resources)) {
    // A value that is not a string throws here. The entries before it stay in the map, and the
    // steps below are not reached.
    for (const json::Object::Member& member : resources) resourceMap[member.name] = member.element.AsString().Value();
  }
  hasInterstitial = HasBundleResource("screen.interstitial");
  ReadCodeSignature(object, *this);
  // GetObject leaves its output alone when the member is absent, so an earlier document's object
  // is cleared first.
  system = json::Object();
  GetObject("System", object, system);
  return ok;
}

bool Settings::GetObject(const std::string& name, const json::Object& object, json::Object& out) {
  const json::UnknownElement* member = FindMember(name, object);
  if (!member) return false;
  out = member->AsObject();
  return true;
}

void Settings::GetBool(const std::string& name, const json::Object& object, bool& out) {
  // Read only when json::GetBool succeeds. A missing member or a string such as "yes" leaves the
  // field's default in place.
  bool value;
  if (json::GetBool(object, name, value)) out = value;
}

bool Settings::GetString(const std::string& name, const json::Object& object, std::string& out) {
  return json::GetString(object, name, out);
}

void Settings::GetRequiredString(const std::string& name, const json::Object& object, std::string& out, bool& ok) {
  if (GetString(name, object, out)) return;
  MAIN_LOG(LEVEL_INFO) << "Missing Setting: " << name;
  ok = false;
}

}  // namespace Bootstrapper
