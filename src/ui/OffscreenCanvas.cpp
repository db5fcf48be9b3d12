/*
 * Holds a cairo image surface, lets callers draw on it through Context, and then reads pixels back
 * or writes a PNG. Cairo keeps colours multiplied by alpha in rows from the top, so At divides the
 * alpha out again and AtViewPoint turns y over. Reading and writing both flush the surface first,
 * so that pending drawing is included.
 */
#include "src/ui/OffscreenCanvas.h"

#include <cairo.h>

#include <cmath>
#include <stdexcept>

namespace ui {

OffscreenCanvas::OffscreenCanvas(int width, int height)
    : width_(width),
      height_(height),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
      cairo_(cairo_create(surface_)),
      context_(cairo_, height) {
  // A context made on a failed surface carries the error too, so one check covers both. The
  // destructor does not run when a constructor throws, hence the release here.
  if (cairo_status(cairo_) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cairo_);
    cairo_surface_destroy(surface_);
    throw std::runtime_error("cannot make a drawing surface of " + std::to_string(width) + "x" +
                             std::to_string(height));
  }
}

OffscreenCanvas::~OffscreenCanvas() {
  cairo_destroy(cairo_);
  cairo_surface_destroy(surface_);
}

void OffscreenCanvas::Clear() {
  // Save and restore keep the CLEAR operator from leaking into later drawing.
  cairo_save(cairo_);
  cairo_set_operator(cairo_, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cairo_);
  cairo_restore(cairo_);
}

bool OffscreenCanvas::WritePng(const std::string& path) const {
  cairo_surface_flush(surface_);
  return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

OffscreenCanvas::Pixel OffscreenCanvas::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  cairo_surface_flush(surface_);
  const unsigned char* row =
      cairo_image_surface_get_data(surface_) + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_);
  // Each pixel is a 32-bit word in native byte order with alpha in the top byte, so it is copied
  // as a word and split by shifts.
  uint32_t argb;
  __builtin_memcpy(&argb, row + 4 * static_cast<size_t>(x), 4);
  Pixel p;
  p.alpha = static_cast<uint8_t>(argb >> 24);
  // Rounds to nearest: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 is
  // handled apart to avoid dividing by zero.
  auto unpremultiply = [&](uint32_t c) {
    return p.alpha == 0 ? uint8_t{0} : static_cast<uint8_t>((c * 255 + p.alpha / 2) / p.alpha);
  };
  p.red = unpremultiply((argb >> 16) & 0xff);
  p.green = unpremultiply((argb >> 8) & 0xff);
  p.blue = unpremultiply(argb & 0xff);
  return p;
}

OffscreenCanvas::Pixel OffscreenCanvas::AtViewPoint(float x, float y) const {
  // With a height of 20, y 0 is row 19. Floor takes -0.5 to -1, outside the image, where a plain
  // cast would give 0.
  return At(static_cast<int>(std::floor(x)), height_ - 1 - static_cast<int>(std::floor(y)));
}

}  // namespace ui
