/*
 * Loads PNG images from the bundle on demand and keeps them in one process-wide map behind a
 * mutex.
 */
#include "src/ui/ImageCache.h"

#include <cairo.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/bundle/Bundle.h"
#include "src/ui/internal/PlatformImage.h"

namespace ui {
namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<PlatformImage>> images;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

std::unique_ptr<PlatformImage> ReadImage(const std::string& name) {
  // Splits at the last dot: "a.b.png" gives "a.b" and "png".
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string type = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  const auto path = platform::bundle::ResourcePath(base, type);
  if (!path) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path->c_str());
  // Cairo reports a failure through an error surface, not null, and that surface has to be
  // destroyed too.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::make_unique<PlatformImage>(surface);
}

}  // namespace

ImageRef LoadImage(const std::string& name) {
  Cache& cache = TheCache();
  // Held during the read as well, so two threads asking for one name load it once.
  std::lock_guard<std::mutex> hold(cache.mutex);
  auto it = cache.images.find(name);
  if (it == cache.images.end()) it = cache.images.emplace(name, ReadImage(name)).first;
  // Entries are never erased, so the pointer stays valid.
  return it->second.get();
}

}  // namespace ui
