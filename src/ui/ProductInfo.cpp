/*
 * Answers product questions by reading the settings record at each call, so a changed setting
 * shows at once. It also keeps a registry of locale probes by type, which DetectGameLocale
 * consults; a probe has to be set before detection can succeed. The single ProductInfo is made on
 * the first Instance call and dropped by Destroy, both under one mutex.
 */
#include "src/ui/ProductInfo.h"

#include <map>
#include <memory>
#include <mutex>

#include "src/ui/LocaleProbeHooks.h"
#include "src/ui/Settings.h"

namespace Bootstrapper {
namespace {

// A static inside a function is built on first use, so it is ready even for calls made during
// static initialization.
std::mutex& SingletonMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<ProductInfo>& Singleton() {
  static std::unique_ptr<ProductInfo> instance;
  return instance;
}

std::map<std::string, LocaleProbe>& Probes() {
  static std::map<std::string, LocaleProbe> probes;
  return probes;
}

}  // namespace

void SetLocaleProbe(const std::string& type, LocaleProbe probe) { Probes()[type] = probe; }

// Null for a type without a probe; find is used because operator[] would add an empty entry.
LocaleProbe GetLocaleProbe(const std::string& type) {
  auto it = Probes().find(type);
  return it == Probes().end() ? nullptr : it->second;
}

ProductInfo& ProductInfo::Instance() {
  std::lock_guard<std::mutex> lock(SingletonMutex());
  // The constructor is private, so make_unique could not call it.
  if (!Singleton()) Singleton().reset(new ProductInfo());
  return *Singleton();
}

// References handed out by Instance end here; the next Instance call makes a new object.
void ProductInfo::Destroy() {
  std::lock_guard<std::mutex> lock(SingletonMutex());
  Singleton().reset();
}

std::string ProductInfo::GetProductUid() const { return Settings::Instance().productUid; }
std::string ProductInfo::GetProductCode() const { return Settings::Instance().productCode; }
std::string ProductInfo::GetAppBundleName() const { return Settings::Instance().baseSetupName + ".app"; }
bool ProductInfo::HasLocaleSpecificUid() const { return Settings::Instance().hasLocaleSpecificUid; }
bool ProductInfo::IsAurelleTool() const { return Settings::Instance().isAurelleTool; }
bool ProductInfo::HasInterstitial() const { return Settings::Instance().hasInterstitial; }

bool ProductInfo::DetectGameLocale(const std::string& gameFolder, std::string& locale) const {
  const std::string& type = Settings::Instance().determineLocaleType;
  // Just these two types reach the registry; a probe set under another name is not run from here.
  if (type != "qx2" && type != "asv") return false;
  LocaleProbe probe = GetLocaleProbe(type);
  return probe && probe(gameFolder, locale);
}

// The name is both input and output, and keeps its value when the result is false.
bool ProductInfo::GetResource(std::string& name) const {
  const auto& map = Settings::Instance().resourceMap;
  if (map.empty()) return false;
  auto it = map.find(name);
  if (it == map.end()) return false;
  name = it->second;
  return true;
}

}  // namespace Bootstrapper
