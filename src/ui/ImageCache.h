#pragma once

#include <string>

#include "src/ui/Drawing.h"

namespace ui {

// The image of a bundle resource, "base.ext" (a name without "." has no type),
// loaded on first use and cached for the rest of the run, none included: a
// name is looked up in the bundle once. Any thread.
ImageRef LoadImage(const std::string& name);

}  // namespace ui
