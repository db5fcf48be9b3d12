#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "src/ui/Layer.h"

namespace ui {

// A text; the layout names a key that Localize resolves, or the controller sets
// the text itself.
class Label : public Layer {
 public:
  void Draw(GraphicsContext& context) override;
  void Localize() override;
  bool IsInteractive() const override { return false; }

  std::string textKey;
  std::string text;
  Color color;
  std::string face;      // as written; empty means the default face
  std::string usedFace;  // the family drawn
  float size = 0;
  LayoutFlags layout;
};

// A status line with an alternate look (a warning icon and colour).
class Status : public Label {
 public:
  void Draw(GraphicsContext& context) override;

  bool alternate = false;
  ImageRef image = nullptr;
  Color alternateColor;
  Rect imageBox;  // only y, width and height count
};

class Link : public Label {
 public:
  enum State : int32_t { kNormal = 1, kDown = 2, kHighlighted = 4 };
  using ClickHandler = std::function<void(Link&)>;

  void Draw(GraphicsContext& context) override;
  void Localize() override;
  bool IsInteractive() const override { return true; }
  // Without a handler the URL goes to the system's default handler.
  void OnClick() override;
  void OnMouseDown(float x, float y) override;
  void OnMouseUp(float x, float y) override;
  void OnMouseEnter(float x, float y) override;
  void OnMouseLeave(float x, float y) override;
  bool WantsTracking() const override { return true; }
  void FlipY(int32_t screenHeight) override;

  Color highlightColor;
  Color downColor;
  Color visitedColor;
  int32_t state = kNormal;
  bool visited = false;
  ClickHandler clickHandler;
  ImageRef image = nullptr;
  Rect imageBox;  // relative to the end of the text
  std::string urlKey;
  std::string url;
};

}  // namespace ui
