/*
 * Keeps the installed resolvers and the default face in one object, built on first use, that the
 * setters, the resolving calls and RefreshDefaultFace share. DefaultFace returns a reference into
 * it, so a later refresh changes what a held reference reads.
 */
#include "src/ui/Toolkit.h"

#include "src/ui/LocalizedStrings.h"

namespace ui {
namespace {

struct Globals {
  Resolver text;
  Resolver asset;
  std::string defaultFace = kFallbackFace;
};

Globals& TheGlobals() {
  static Globals globals;
  return globals;
}

}  // namespace

void SetTextResolver(Resolver resolver) { TheGlobals().text = std::move(resolver); }
void SetAssetResolver(Resolver resolver) { TheGlobals().asset = std::move(resolver); }

std::string ResolveAsset(const std::string& name) { return TheGlobals().asset(name); }

void Resolve(const std::string& key, std::string& text) {
  if (!key.empty()) text = TheGlobals().text(key);
}

void RefreshDefaultFace() {
  using Bootstrapper::LocalizedStrings;
  // The face is worked out here and not on reading, so a change of locale shows only after another
  // refresh.
  std::string face = LocalizedStrings::GetFontFamily(LocalizedStrings::GetCurrentLocale());
  TheGlobals().defaultFace = face.empty() ? std::string(kFallbackFace) : std::move(face);
}

const std::string& DefaultFace() { return TheGlobals().defaultFace; }

}  // namespace ui
