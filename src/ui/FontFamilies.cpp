/*
 * Answers font queries from a set of family names that fontconfig supplies once, at the first
 * query.
 */
#include "src/ui/FontFamilies.h"

#include <fontconfig/fontconfig.h>

#include <mutex>
#include <set>

namespace ui {
namespace {

// Without a configuration the set stays empty, and each later query then answers false.
std::set<std::string> InstalledFamilies() {
  std::set<std::string> families;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return families;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (FcFontSet* set = FcFontList(config, pattern, objects)) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      // A font can carry several family names, so the index runs until nothing matches. The string
      // belongs to the pattern and is copied before the set is destroyed.
      for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
        families.insert(reinterpret_cast<const char*>(family));
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return families;
}

}  // namespace

bool IsFontFamilyAvailable(const std::string& family) {
  // The installed families do not change while the setup program runs.
  static const std::set<std::string> families = InstalledFamilies();
  return families.count(family) != 0;
}

}  // namespace ui
