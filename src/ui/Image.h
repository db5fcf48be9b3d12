#pragma once

#include <functional>

#include "src/ui/Layer.h"

namespace ui {

// An image over the element's bounds; not interactive.
class Image : public Layer {
 public:
  void Draw(GraphicsContext& context) override;
  bool IsInteractive() const override { return false; }

  ImageRef image = nullptr;
};

// The screen's root: the window's background, and in its box the area that
// drags the window.
class Frame : public Image {
 public:
  using DragHandler = std::function<void(float x, float y)>;

  bool HitTest(float x, float y) const override;
  bool IsInteractive() const override { return true; }
  void OnMouseDrag(float x, float y) override;

  Rect box;
  DragHandler dragHandler;
};

}  // namespace ui
