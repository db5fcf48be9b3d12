#pragma once

#include "src/ui/Layer.h"

namespace ui {

// A bar whose full image is revealed from the left as the value grows, with a
// lead image riding on the end of the fill.
class Progress : public Layer {
 public:
  void Draw(GraphicsContext& context) override;

  double value = 0;  // filled fraction, 0 to 1
  Rect leadBox;      // x from the fill's end, y up from the bar's bottom
  Rect barRange;     // x where the fill starts, width the full fill; y shifts the lead
  ImageRef emptyImage = nullptr;
  ImageRef fullImage = nullptr;
  ImageRef leadImage = nullptr;
};

}  // namespace ui
