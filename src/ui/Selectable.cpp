/*
 * Draws a selectable's images and label, and passes a change of selection on to its handler and
 * selector, which may in turn unselect other members through their own SetSelected.
 */
#include "src/ui/Selectable.h"

#include "src/ui/Selector.h"

namespace ui {

void Selectable::Draw(GraphicsContext& context) {
  DrawImage(backgroundImage, imageBounds);
  if (selected) DrawImage(selectedImage, imageBounds);
  if (label) label->Draw(context);
}

void Selectable::Localize() {
  if (label) label->Localize();
}

void Selectable::FlipY(int32_t screenHeight) {
  Layer::FlipY(screenHeight);
  // With a screen height of 400, a y of 30 and a height of 20 become a y of 350.
  imageBounds.y = static_cast<float>(screenHeight) - imageBounds.y - imageBounds.height;
  if (label) label->FlipY(screenHeight);
}

void Selectable::SetSelected(bool v) {
  if (v == selected) return;
  // Stored before the calls below, so a nested SetSelected with the same value returns at once.
  selected = v;
  if (selectionHandler) selectionHandler(*this);
  if (selector) selector->OnSelectionChanged(*this);
}

void Selectable::SetSelector(Selector* newSelector) {
  if (newSelector == selector) return;
  selector = newSelector;
  if (selector) selector->Add(*this);
}

void ListItem::OnClick() {
  if (!selected) SetSelected(true);
}

void ListItem::SetSelected(bool v) {
  if (v == selected) return;
  Selectable::SetSelected(v);
  if (label) label->color = v ? selectedColor : normalColor;
}

}  // namespace ui
