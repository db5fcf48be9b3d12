/*
 * Draws texts, status lines and links, and tracks a link's look through mouse events. Localize
 * chooses the family that Draw uses, so it has to run first. A link's mouse handlers call the
 * Layer version before they set the state, because some of them read the flags it updates.
 */
#include "src/ui/Label.h"

#include "base/system/Folders.h"
#include "src/ui/Toolkit.h"

namespace ui {

void Label::Draw(GraphicsContext&) { DrawText(text, usedFace, size, color, bounds, layout); }

void Label::Localize() {
  Resolve(textKey, text);
  usedFace = face.empty() ? DefaultFace() : face;
}

void Status::Draw(GraphicsContext& context) {
  if (!alternate) {
    Label::Draw(context);
    return;
  }
  if (!image) {
    DrawText(text, usedFace, size, alternateColor, bounds, layout);
    return;
  }
  DrawImagePart(image, Rect{bounds.x, bounds.y + imageBox.y, imageBox.width, imageBox.height},
                Rect{0, 0, imageBox.width, imageBox.height});
  // An image 16 wide moves the text 20 to the right and narrows its box by as much.
  const float indent = imageBox.width + 4;
  DrawText(text, usedFace, size, alternateColor,
           Rect{bounds.x + indent, bounds.y, bounds.width - indent, bounds.height}, layout);
}

void Link::Draw(GraphicsContext&) {
  const Color* shown = &color;
  if (state == kHighlighted)
    shown = &highlightColor;
  else if (state == kDown)
    shown = &downColor;
  else if (visited)
    shown = &visitedColor;
  DrawText(text, usedFace, size, *shown, bounds, layout, image, imageBox);
}

void Link::Localize() {
  Label::Localize();
  Resolve(urlKey, url);
}

void Link::OnClick() {
  if (clickHandler)
    clickHandler(*this);
  else
    Corvanta::System::OpenURL(url.c_str());
}

void Link::OnMouseDown(float x, float y) {
  Layer::OnMouseDown(x, y);
  state = kDown;
}

void Link::OnMouseUp(float x, float y) {
  Layer::OnMouseUp(x, y);
  state = hover ? kHighlighted : kNormal;
}

void Link::OnMouseEnter(float x, float y) {
  Layer::OnMouseEnter(x, y);
  state = kHighlighted;
}

void Link::OnMouseLeave(float x, float y) {
  Layer::OnMouseLeave(x, y);
  // A link left while pressed keeps its down look; a release outside then finds hover false and
  // makes it normal.
  if (!pressed) state = kNormal;
}

void Link::FlipY(int32_t screenHeight) {
  Layer::FlipY(screenHeight);
  // The box is relative to the element, so it is mirrored in the element's height: 20 high, a box
  // at 2 and 12 high moves to 6.
  imageBox.y = bounds.height - imageBox.y - imageBox.height;
}

}  // namespace ui
