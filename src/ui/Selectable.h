#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/ui/Label.h"
#include "src/ui/Layer.h"

namespace ui {

class Selector;

// An element that can be selected: a list item, check box or radio button, with
// images over its image bounds and a label of its own.
class Selectable : public Layer {
 public:
  using SelectionHandler = std::function<void(Selectable&)>;

  void Draw(GraphicsContext& context) override;
  void Localize() override;
  void FlipY(int32_t screenHeight) override;
  // Calls the handler, then tells the selector, whenever the state changes.
  virtual void SetSelected(bool value);

  // Joins the selector (as a member) unless it is the current one.
  void SetSelector(Selector* newSelector);

  std::string value;
  std::string selectorId;
  Rect imageBounds;
  SelectionHandler selectionHandler;
  Selector* selector = nullptr;
  ImageRef backgroundImage = nullptr;
  ImageRef selectedImage = nullptr;
  std::unique_ptr<Label> label;
  bool selected = false;
};

// A list entry whose label takes the selected colour while it is selected.
class ListItem : public Selectable {
 public:
  void OnClick() override;
  void SetSelected(bool value) override;

  Color normalColor;
  Color selectedColor;
};

class Checkbox : public Selectable {
 public:
  void OnClick() override { SetSelected(!selected); }
};

// A second click leaves it selected.
class RadioButton : public Selectable {
 public:
  void OnClick() override {
    if (!selected) SetSelected(true);
  }
};

}  // namespace ui
