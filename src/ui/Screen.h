#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/ui/Drawing.h"
#include "src/ui/Layer.h"

namespace ui {

// One screen of the window: its elements in drawing order. Mouse events go to
// the topmost visible interactive element under the pointer.
class Screen {
 public:
  explicit Screen(std::string name) : name_(std::move(name)) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Appends the element; a non-empty id is entered in the id map, replacing an
  // earlier element of the same id there.
  Layer& Add(std::unique_ptr<Layer> layer, bool registerId = true);
  // Enters the element under another name as well (the generated language
  // buttons are found by their locale code).
  void Register(const std::string& id, Layer& layer) { ids_[id] = &layer; }

  Layer* FindLayer(const std::string& id) const;
  template <typename T>
  T* Find(const std::string& id) const {
    return dynamic_cast<T*>(FindLayer(id));
  }

  void Localize();
  // Every visible element in order, into the context made current here.
  void Draw(GraphicsContext& context);

  void OnMouseDown(float x, float y);
  void OnMouseUp(float x, float y);
  void OnMouseDrag(float x, float y);
  void OnMouseEnter(float x, float y);
  void OnMouseLeave(float x, float y);

  const std::string& Name() const { return name_; }
  const std::vector<std::unique_ptr<Layer>>& Layers() const { return layers_; }
  Layer* Pressed() const { return pressed_; }
  Layer* Hovered() const { return hovered_; }

 private:
  Layer* Candidate(float x, float y) const;

  Layer* pressed_ = nullptr;
  Layer* hovered_ = nullptr;
  std::vector<std::unique_ptr<Layer>> layers_;
  std::map<std::string, Layer*> ids_;
  std::string name_;
};

}  // namespace ui
