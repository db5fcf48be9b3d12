/*
 * Owns a screen's layers in drawing order and routes mouse events among them. Candidate searches
 * the same list backwards, so the layer drawn last is hit first. A pressed layer is remembered and
 * gets the drags and the release wherever the pointer has gone; an entered layer likewise gets the
 * leave.
 */
#include "src/ui/Screen.h"

namespace ui {

Layer& Screen::Add(std::unique_ptr<Layer> layer, bool registerId) {
  // Taken before the move empties the pointer. The layer itself stays put on the heap when the
  // vector grows, so the id map can hold its address.
  Layer& added = *layer;
  layers_.push_back(std::move(layer));
  if (registerId && !added.id.empty()) ids_[added.id] = &added;
  return added;
}

Layer* Screen::FindLayer(const std::string& id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : it->second;
}

void Screen::Localize() {
  for (auto& layer : layers_) layer->Localize();
}

void Screen::Draw(GraphicsContext& context) {
  GraphicsContext::Scope scope(context);
  for (auto& layer : layers_)
    if (layer->visible) layer->Draw(context);
}

Layer* Screen::Candidate(float x, float y) const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    Layer& layer = **it;
    if (layer.visible && layer.IsInteractive() && layer.HitTest(x, y)) return &layer;
  }
  return nullptr;
}

void Screen::OnMouseDown(float x, float y) {
  if (Layer* layer = Candidate(x, y)) {
    pressed_ = layer;
    layer->OnMouseDown(x, y);
  }
}

void Screen::OnMouseUp(float x, float y) {
  if (Layer* layer = pressed_) {
    // Cleared before the call, so the handler already sees no pressed layer.
    pressed_ = nullptr;
    layer->OnMouseUp(x, y);
  } else if (Layer* candidate = Candidate(x, y)) {
    // A release without a remembered press goes to the layer under the pointer.
    candidate->OnMouseUp(x, y);
  }
}

void Screen::OnMouseDrag(float x, float y) {
  if (pressed_) pressed_->OnMouseDrag(x, y);
}

void Screen::OnMouseEnter(float x, float y) {
  if (Layer* layer = Candidate(x, y)) {
    hovered_ = layer;
    layer->OnMouseEnter(x, y);
  }
}

void Screen::OnMouseLeave(float x, float y) {
  // The leave point usually lies outside the layer, so the remembered one is used and no hit test
  // is made.
  if (Layer* layer = hovered_) {
    hovered_ = nullptr;
    layer->OnMouseLeave(x, y);
  }
}

}  // namespace ui
