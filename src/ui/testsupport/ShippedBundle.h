#pragma once

#include <string>

#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Screen.h"

namespace ui::testing {

// A bundle made once per process from the shipped resources (Settings, the
// built Strings table and images, the screen layouts), removed at exit. Use()
// makes it the main bundle again (other fixtures may have moved it) and loads
// the string table and the settings from it. The process reads each of those
// once, as the program does: a test that touches them calls Use() first, and
// one that loads other settings into the record puts it back afterwards.
class ShippedBundle {
 public:
  static const std::string& Path();
  static void Use();
};

// The text resolver the controller installs: "{name}" through the settings'
// resource map, else the string table; other texts as written. Installed for
// texts and image names alike.
std::string ResolveText(const std::string& text);
void InstallResolvers();

// Draws every visible element of the screen into a fresh canvas of the root's size.
void Render(Screen& screen, OffscreenCanvas& canvas);

}  // namespace ui::testing
