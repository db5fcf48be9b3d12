/*
 * Draws a bar in up to three steps: the empty image, the full image cut off at the fill, and the
 * lead image while the value is strictly between 0 and 1.
 */
#include "src/ui/Progress.h"

#include <algorithm>

namespace ui {

void Progress::Draw(GraphicsContext&) {
  DrawImage(emptyImage, bounds);
  // Written as a negation so that NaN also stops here.
  if (!(value > 0)) return;
  // With a range starting at 10 and 200 wide, 0.5 fills to 110; the bar's width is the limit.
  const float fill = std::min(static_cast<float>(value) * barRange.width + barRange.x, bounds.width);
  DrawImagePart(fullImage, Rect{bounds.x, bounds.y, fill, bounds.height}, Rect{0, 0, fill, bounds.height});
  if (!(value < 1)) return;
  // Near the start the lead would stick out to the left of the range. It is cut there, and its
  // right-hand part is the one that stays visible.
  const float left = std::max(barRange.x, fill + leadBox.x);
  const float width = leadBox.x + leadBox.width + fill - left;
  DrawImagePart(leadImage, Rect{bounds.x + left, bounds.y + leadBox.y + barRange.y, width, leadBox.height},
                Rect{leadBox.width - width, 0, width, leadBox.height});
}

}  // namespace ui
