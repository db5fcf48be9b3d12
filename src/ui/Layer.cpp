/*
 * Supplies the default mouse handling, where a press arms an element and a release over it clicks,
 * and the change of vertical origin.
 */
#include "src/ui/Layer.h"

namespace ui {

bool Contains(const Rect& r, float x, float y) {
  return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

bool Layer::HitTest(float x, float y) const { return Contains(bounds, x, y); }

void Layer::Draw(GraphicsContext&) {}

void Layer::OnMouseDown(float, float) {
  if (IsInteractive()) pressed = true;
}

void Layer::OnMouseUp(float x, float y) {
  if (IsInteractive() && HitTest(x, y) && pressed) OnClick();
  pressed = false;
}

void Layer::OnMouseEnter(float, float) {
  if (IsInteractive()) hover = true;
}

void Layer::OnMouseLeave(float, float) { hover = false; }

// With a screen height of 400, y 30 and height 50 give y 320. A second call would undo the first.
void Layer::FlipY(int32_t screenHeight) { bounds.y = static_cast<float>(screenHeight) - bounds.y - bounds.height; }

}  // namespace ui
