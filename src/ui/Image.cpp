/*
 * Draws images, and limits a frame's mouse area to its box within the bounds.
 */
#include "src/ui/Image.h"

namespace ui {

void Image::Draw(GraphicsContext&) { DrawImage(image, bounds); }

bool Frame::HitTest(float x, float y) const { return Contains(bounds, x, y) && Contains(box, x, y); }

void Frame::OnMouseDrag(float x, float y) {
  if (dragHandler) dragHandler(x, y);
}

}  // namespace ui
