#pragma once

#include <map>
#include <string>

#include "base/process/CodeSignature.h"
#include "src/json/Elements.h"

namespace Bootstrapper {

// The bundle's "Settings" document: which product this build installs and how
// it behaves. One record per process.
class Settings {
 public:
  // Loads on the first call only; `loaded` says whether that worked. A bundle
  // whose settings do not read is broken, and the run ends on that.
  static Settings& Instance();

  // Fills the record from a parsed document; true when every required key was
  // found. Throws json::Exception for a member of the wrong type where a cast is
  // made ("game_map", its entries, "resource_map" values).
  bool Parse(const json::Object& object);

  static bool GetObject(const std::string& name, const json::Object& object, json::Object& out);
  static void GetBool(const std::string& name, const json::Object& object, bool& out);
  static bool GetString(const std::string& name, const json::Object& object, std::string& out);
  static void GetRequiredString(const std::string& name, const json::Object& object, std::string& out, bool& ok);

  // Reads the document from `text` as Instance does; for tests and tools that do
  // not load from the bundle.
  bool Load(const std::string& text);

  std::string defaultLocale;
  std::string defaultRegion;
  std::string baseSetupName;
  std::string productUid;
  std::string clientProductCode;
  std::string determineLocaleType;
  std::string productCode;
  bool hasLocaleSpecificUid = false;
  bool hasInterstitial = false;
  bool isAurelleTool = false;
  bool hasGameMap = false;
  bool isLauncher = false;
  bool loaded = false;
  std::map<std::string, std::string> resourceMap;
  // "CodeSignature": {"Organization", "TrustAnchorFile", "TrustAnchorFolder"}:
  // who must have signed the programs this one starts, and the certificates
  // that may sign them (relative paths are in the bundle's resource folder).
  // Present, it becomes the process's code-signature settings.
  bool hasCodeSignature = false;
  Corvanta::System::CodeSignatureSettings codeSignature;
  // "System": the addresses of the services this build talks to, when they
  // differ from the built-in ones; applied by the run's start-up.
  json::Object system;
};

}  // namespace Bootstrapper
