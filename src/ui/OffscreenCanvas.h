#pragma once

#include <cstdint>
#include <string>

#include "src/ui/Drawing.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

// A transparent image the back end draws into without a display, as the
// window's view would; written as PNG for inspection and comparison.
class OffscreenCanvas {
 public:
  OffscreenCanvas(int width, int height);
  ~OffscreenCanvas();
  OffscreenCanvas(const OffscreenCanvas&) = delete;
  OffscreenCanvas& operator=(const OffscreenCanvas&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  GraphicsContext& Context() { return context_; }
  void Clear();
  bool WritePng(const std::string& path) const;

  struct Pixel {
    uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Pixel&) const = default;
  };
  // Un-premultiplied; x and y in device pixels from the top left.
  Pixel At(int x, int y) const;
  // The same in view points from the bottom left.
  Pixel AtViewPoint(float x, float y) const;

 private:
  int width_;
  int height_;
  cairo_surface_t* surface_;
  cairo_t* cairo_;
  GraphicsContext context_;
};

}  // namespace ui
