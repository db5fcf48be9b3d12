#pragma once

#include <string>

namespace Bootstrapper {

// Answers the program's product questions from the settings record; holds no
// state of its own.
class ProductInfo {
 public:
  static ProductInfo& Instance();
  static void Destroy();

  std::string GetProductUid() const;
  std::string GetProductCode() const;
  std::string GetAppBundleName() const;  // base setup name + ".app"
  bool HasLocaleSpecificUid() const;
  bool IsAurelleTool() const;
  bool HasInterstitial() const;
  // Probes the installed game's locale as the settings' DetermineLocaleType says.
  bool DetectGameLocale(const std::string& gameFolder, std::string& locale) const;
  // Replaces name by its entry of the resource map; false when there is none.
  bool GetResource(std::string& name) const;

 private:
  ProductInfo() = default;
};

}  // namespace Bootstrapper
