#pragma once

#include <cstdint>
#include <string>

#include "src/ui/Drawing.h"

namespace ui {

// An element of a screen. Coordinates are view points, origin bottom left.
class Layer {
 public:
  Layer() = default;
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Half-open: x in [x, x + width), y in [y, y + height).
  virtual bool HitTest(float x, float y) const;
  virtual void Draw(GraphicsContext& context);
  virtual void Localize() {}
  virtual bool IsInteractive() const { return true; }
  virtual void OnClick() {}
  virtual void OnMouseDown(float x, float y);
  // A click is a press and a release over the same element.
  virtual void OnMouseUp(float x, float y);
  virtual void OnMouseDrag(float, float) {}
  virtual void OnMouseEnter(float x, float y);
  virtual void OnMouseLeave(float x, float y);
  virtual bool WantsTracking() const { return false; }
  // From the layout's top-left origin to the view's bottom-left one.
  virtual void FlipY(int32_t screenHeight);

  Rect bounds;
  bool visible = true;
  std::string id;
  std::string action;
  bool pressed = false;
  bool hover = false;
};

bool Contains(const Rect& rect, float x, float y);

}  // namespace ui
