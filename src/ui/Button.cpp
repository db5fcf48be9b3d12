/*
 * Draws a push button according to its state and moves that state with the mouse events, which are
 * also passed on to Layer. Localize fills the text and face that Draw uses, so it has to come
 * first.
 */
#include "src/ui/Button.h"

#include "src/ui/Toolkit.h"

namespace ui {

void Button::Draw(GraphicsContext&) {
  ImageRef image = imageDisabled;
  const Color* color = &textColorDisabled;
  switch (state) {
    case kHover:
      image = imageHover;
      color = &textColorHover;
      break;
    case kDown:
      image = imageDown;
      color = &textColorDown;
      break;
    case kUp:
      image = imageUp;
      color = &textColorUp;
      break;
    // kDisabled, like any value without a case, keeps the disabled look chosen above.
    default:
      break;
  }
  DrawImage(image, bounds);
  if (!text.empty()) DrawText(text, usedFace, size, *color, bounds, LayoutFlags{true, true, true});
}

void Button::Localize() {
  Resolve(textKey, text);
  usedFace = face.empty() ? DefaultFace() : face;
}

void Button::OnClick() {
  if (clickHandler) clickHandler(*this);
}

void Button::OnMouseDown(float x, float y) {
  if (state == kDisabled) return;
  Layer::OnMouseDown(x, y);
  state = kDown;
}

void Button::OnMouseUp(float x, float y) {
  if (state == kDisabled) return;
  Layer::OnMouseUp(x, y);
  state = hover ? kHover : kUp;
}

void Button::OnMouseEnter(float x, float y) {
  if (state == kDisabled) return;
  Layer::OnMouseEnter(x, y);
  state = kHover;
}

void Button::OnMouseLeave(float x, float y) {
  Layer::OnMouseLeave(x, y);
  // A pressed button keeps its look when the pointer leaves, and a disabled one stays disabled
  // although Layer is still told.
  if (!pressed && state != kDisabled) state = kUp;
}

}  // namespace ui
