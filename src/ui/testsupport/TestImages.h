#pragma once

#include <cstdint>
#include <string>

namespace ui::testing {

// Writes a PNG of one colour (0xRRGGBBAA) into the folder.
void WriteSolidPng(const std::string& path, int width, int height, uint32_t rgba);
// A 2x2 PNG: top left red, top right green, bottom left blue, bottom right white.
void WriteQuadrantPng(const std::string& path);

}  // namespace ui::testing
