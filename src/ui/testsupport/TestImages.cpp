/*
 * Paints small cairo surfaces in known colours and saves them as PNG files, so that tests can
 * recognise an image by its pixels. Both writers pass their surface to Save, which frees it.
 */
#include "src/ui/testsupport/TestImages.h"

#include <cairo.h>

#include <stdexcept>

namespace ui::testing {
namespace {

// Takes over the surface and destroys it before looking at the status, so it is released on
// failure too.
void Save(cairo_surface_t* surface, const std::string& path) {
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path);
}

// Splits 0xRRGGBBAA into fractions: 0xff0000ff gives 1, 0, 0, 1, opaque red.
void SetColour(cairo_t* cr, uint32_t rgba) {
  cairo_set_source_rgba(cr, (rgba >> 24) / 255.0, ((rgba >> 16) & 0xff) / 255.0, ((rgba >> 8) & 0xff) / 255.0,
                        (rgba & 0xff) / 255.0);
}

}  // namespace

void WriteSolidPng(const std::string& path, int width, int height, uint32_t rgba) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  SetColour(cr, rgba);
  // Stores colour and alpha as given instead of blending them over the surface.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  Save(surface, path);
}

void WriteQuadrantPng(const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
  cairo_t* cr = cairo_create(surface);
  const struct {
    int x, y;
    uint32_t rgba;
  } quadrants[] = {{0, 0, 0xff0000ff}, {1, 0, 0x00ff00ff}, {0, 1, 0x0000ffff}, {1, 1, 0xffffffff}};
  for (const auto& q : quadrants) {
    cairo_rectangle(cr, q.x, q.y, 1, 1);
    SetColour(cr, q.rgba);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  Save(surface, path);
}

}  // namespace ui::testing
