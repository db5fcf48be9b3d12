#pragma once

#include <cairo.h>

namespace ui {

// A decoded image; owned by the image cache for the rest of the run.
class PlatformImage {
 public:
  explicit PlatformImage(cairo_surface_t* surface)
      : surface_(surface),
        width_(cairo_image_surface_get_width(surface)),
        height_(cairo_image_surface_get_height(surface)) {}
  ~PlatformImage() { cairo_surface_destroy(surface_); }
  PlatformImage(const PlatformImage&) = delete;
  PlatformImage& operator=(const PlatformImage&) = delete;

  cairo_surface_t* Surface() const { return surface_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  cairo_surface_t* surface_;
  int width_;
  int height_;
};

}  // namespace ui
