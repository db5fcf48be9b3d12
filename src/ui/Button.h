#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "src/ui/Layer.h"

namespace ui {

// A push button; its state picks the image and the text colour. Disabled until
// the layout or the controller enables it.
class Button : public Layer {
 public:
  enum State : int32_t { kDisabled = 1, kUp = 2, kDown = 4, kHover = 8 };
  using ClickHandler = std::function<void(Button&)>;

  void Draw(GraphicsContext& context) override;
  void Localize() override;
  void OnClick() override;
  void OnMouseDown(float x, float y) override;
  void OnMouseUp(float x, float y) override;
  void OnMouseEnter(float x, float y) override;
  void OnMouseLeave(float x, float y) override;
  bool WantsTracking() const override { return true; }

  int32_t state = kDisabled;
  ClickHandler clickHandler;
  std::string textKey;
  std::string text;
  std::string face;
  std::string usedFace;
  float size = 0;
  Color textColorUp, textColorDown, textColorHover, textColorDisabled;
  ImageRef imageUp = nullptr, imageHover = nullptr, imageDown = nullptr, imageDisabled = nullptr;
};

}  // namespace ui
