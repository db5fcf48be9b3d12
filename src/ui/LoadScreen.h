#pragma once

#include <memory>
#include <string>

#include "src/json/Elements.h"
#include "src/json/Exception.h"
#include "src/ui/Drawing.h"
#include "src/ui/Screen.h"

namespace ui {

class Layer;

// A layout the loader refuses: it names what is wrong and in which screen.
// Thrown out of LoadScreen like the document model's own "Bad cast".
class LayoutError : public json::Exception {
 public:
  using json::Exception::Exception;
};

// Limits that keep a layout's numbers within what the window and the drawing
// can hold.
inline constexpr float kMaxCoordinate = 100000;
inline constexpr float kMaxWindowSide = 8192;
inline constexpr float kMaxFontSize = 1000;

// Builds the screen of the bundle resource "screen.<name>". Throws
// json::Exception ("Bad cast" for an entry or key that must be an object) or
// LayoutError for a layout that cannot be shown.
std::unique_ptr<Screen> LoadScreen(const std::string& name);
// The same from a layout text already read.
std::unique_ptr<Screen> LoadScreenFromText(const std::string& name, const std::string& text);

void ReadCommonProperties(const json::Object& properties, Layer& layer);
// The asset resolver's name for a string key, loaded; none otherwise.
ImageRef LoadImageKey(const json::Object& properties, const std::string& key);

}  // namespace ui
