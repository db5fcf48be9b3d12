#pragma once

// Process-wide state of the widget toolkit (main thread only): the resolvers the
// controller installs for texts and image names, and the font families.

#include <functional>
#include <string>

namespace ui {

using Resolver = std::function<std::string(const std::string&)>;

// Drawn when nothing better is known; the bundle's own family name.
inline constexpr const char* kFallbackFace = "Corvanta";

void SetTextResolver(Resolver resolver);
void SetAssetResolver(Resolver resolver);
// The asset resolver applied to an image name; throws std::bad_function_call
// before one is installed.
std::string ResolveAsset(const std::string& name);

// Text = text resolver(key) for a key that is not empty; an empty key leaves the
// text alone. Throws std::bad_function_call before a resolver is installed.
void Resolve(const std::string& key, std::string& text);

// The family of elements that name none: the current locale's family from the
// string table, else the fallback face.
void RefreshDefaultFace();
const std::string& DefaultFace();

}  // namespace ui
