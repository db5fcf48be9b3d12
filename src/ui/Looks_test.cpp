// What each element draws for its state, sampled in an offscreen drawing.
#include <gtest/gtest.h>

#include <string>

#include "src/ui/Button.h"
#include "src/ui/ImageCache.h"
#include "src/ui/Label.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Selectable.h"
#include "src/ui/testsupport/TempBundle.h"
#include "src/ui/testsupport/TestImages.h"

namespace ui {
namespace {

using Pixel = OffscreenCanvas::Pixel;

// Gives each test a temporary bundle to load its images from. LoadImage is handed the name alone,
// so use a new name for each new picture.
class Looks : public ::testing::Test {
 protected:
  // The colour is 0xRRGGBBAA: 0x00ff00ff is opaque green, 0xff000080 is half-transparent red.
  ImageRef Solid(const std::string& name, uint32_t rgba, int w = 20, int h = 20) {
    testing::WriteSolidPng(bundle_.Resources() + "/" + name, w, h, rgba);
    return LoadImage(name);
  }

  // The colour of the most strongly inked pixel in the rectangle.
  static Pixel StrongestInk(const OffscreenCanvas& canvas, const Rect& r) {
    // Starts with alpha 0, so a rectangle without ink gives the all-zero pixel. Glyph edges are
    // only partly covered and lose colour precision; the strongest pixel shows the colour best.
    Pixel best;
    for (float y = r.y; y < r.y + r.height; ++y)
      for (float x = r.x; x < r.x + r.width; ++x) {
        const Pixel p = canvas.AtViewPoint(x, y);
        if (p.alpha > best.alpha) best = p;
      }
    return best;
  }

  testing::TempBundle bundle_;
};

TEST_F(Looks, AButtonShowsTheImageAndTextColourOfItsState) {
  Button button;
  button.bounds = {0, 0, 100, 30};
  // Each state has its own grey and its own text colour, so a mix-up in either one shows.
  button.imageUp = Solid("look_up.png", 0x202020ff);
  button.imageDown = Solid("look_down.png", 0x404040ff);
  button.imageHover = Solid("look_hover.png", 0x606060ff);
  button.imageDisabled = Solid("look_disabled.png", 0x808080ff);
  button.textColorUp = {1, 0, 0, 1};
  button.textColorDown = {0, 1, 0, 1};
  button.textColorHover = {0, 0, 1, 1};
  button.textColorDisabled = {1, 1, 0, 1};
  button.text = "OK";
  button.usedFace = "DejaVu Sans";
  button.size = 16;
  // The last row passes the bare number 16 and expects the same look as kDisabled.
  const struct {
    int32_t state;
    uint8_t face;
    Pixel ink;
  } cases[] = {{Button::kUp, 0x20, {255, 0, 0, 255}},
               {Button::kDown, 0x40, {0, 255, 0, 255}},
               {Button::kHover, 0x60, {0, 0, 255, 255}},
               {Button::kDisabled, 0x80, {255, 255, 0, 255}},
               {16, 0x80, {255, 255, 0, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    button.state = c.state;
    // A new canvas for each state, so no ink is left over from the one before.
    OffscreenCanvas canvas(100, 30);
    // Image drawing takes no context argument and goes to the current one, so the scope has to be
    // open around Draw.
    GraphicsContext::Scope scope(canvas.Context());
    button.Draw(canvas.Context());
    EXPECT_EQ(canvas.AtViewPoint(2, 2), (Pixel{c.face, c.face, c.face, 255}));
    // The label is centred: its ink is in the middle, in the state's colour.
    int inked = 0;
    for (float x = 30; x < 70; ++x)
      for (float y = 5; y < 25; ++y) {
        const Pixel p = canvas.AtViewPoint(x, y);
        // Counts exact matches, which leaves out edge pixels blended with the grey face. The low
        // threshold below keeps the test independent of the glyphs' exact shapes.
        inked += p == c.ink;
      }
    EXPECT_GT(inked, 10);
  }
}

TEST_F(Looks, ALinkTakesTheColourOfItsState) {
  Link link;
  link.bounds = {0, 0, 120, 20};
  link.text = "Help";
  link.usedFace = "DejaVu Sans";
  link.size = 16;
  link.color = {1, 0, 0, 1};
  link.highlightColor = {0, 1, 0, 1};
  link.downColor = {0, 0, 1, 1};
  link.visitedColor = {1, 0, 1, 1};
  // The visited colour counts in the normal state alone: highlighted and down win over it.
  const struct {
    int32_t state;
    bool visited;
    Pixel ink;
  } cases[] = {{Link::kNormal, false, {255, 0, 0, 255}},
               {Link::kNormal, true, {255, 0, 255, 255}},
               {Link::kHighlighted, true, {0, 255, 0, 255}},
               {Link::kDown, true, {0, 0, 255, 255}}};
  for (const auto& c : cases) {
    link.state = c.state;
    link.visited = c.visited;
    OffscreenCanvas canvas(120, 20);
    GraphicsContext::Scope scope(canvas.Context());
    link.Draw(canvas.Context());
    EXPECT_EQ(StrongestInk(canvas, link.bounds), c.ink) << c.state << " " << c.visited;
  }
}

TEST_F(Looks, AStatusInItsAlternateLookShowsTheIconAndMovesTheText) {
  Status status;
  status.bounds = {10, 0, 200, 20};
  status.text = "||||||||";
  status.usedFace = "DejaVu Sans";
  status.size = 14;
  status.color = {1, 1, 1, 1};
  status.alternateColor = {1, 0, 0, 1};
  status.imageBox = {99, 2, 16, 16};  // x does not count
  status.image = Solid("look_icon.png", 0x00ff00ff, 16, 16);

  // Goes column by column from the left and gives the first x with a pixel more than half covered,
  // or -1 for an empty canvas, which the ASSERT_GE below would catch.
  auto firstInk = [](const OffscreenCanvas& canvas) {
    for (int x = 0; x < canvas.Width(); ++x)
      for (int y = 0; y < canvas.Height(); ++y)
        if (canvas.At(x, y).alpha > 128) return x;
    return -1;
  };
  OffscreenCanvas plain(220, 20), alternate(220, 20);
  {
    GraphicsContext::Scope scope(plain.Context());
    status.Draw(plain.Context());
  }
  status.alternate = true;
  {
    GraphicsContext::Scope scope(alternate.Context());
    status.Draw(alternate.Context());
  }
  const int textStart = firstInk(plain);
  ASSERT_GE(textStart, 10);
  // The icon starts at the status's own x, 10, and covers x 10 to 26 and y 2 to 18, so this point
  // is inside it and the next one just below.
  EXPECT_EQ(alternate.AtViewPoint(12, 10), (Pixel{0, 255, 0, 255}));
  EXPECT_EQ(alternate.AtViewPoint(12, 1).alpha, 0);  // the icon starts 2 up
  // Begins at 30, to the right of the icon's end at 26, so the green cannot be taken for text.
  const Pixel ink = StrongestInk(alternate, Rect{30, 0, 180, 20});
  // Alpha is zeroed on both sides to compare colour alone; thin strokes need not reach full
  // coverage, which is checked separately.
  EXPECT_EQ((Pixel{ink.red, ink.green, ink.blue, 0}), (Pixel{255, 0, 0, 0}));
  EXPECT_GT(ink.alpha, 200);
  // The text moves right by the icon's width and 4.
  OffscreenCanvas textOnly(220, 20);
  // The alternate look stays on while the image goes away, which shows that the image causes the
  // shift and not the look.
  status.image = nullptr;
  {
    GraphicsContext::Scope scope(textOnly.Context());
    status.Draw(textOnly.Context());
  }
  EXPECT_EQ(firstInk(textOnly), textStart);
  int shifted = -1;
  // The text cannot start before 10 + 20 = 30, so the search begins there; the green test skips
  // any icon pixel. The loop condition ends the outer loop once the inner one has found a column.
  for (int x = 30; x < 220 && shifted < 0; ++x)
    for (int y = 0; y < 20; ++y)
      if (alternate.At(x, y).alpha > 128 && alternate.At(x, y).green == 0) {
        shifted = x;
        break;
      }
  EXPECT_EQ(shifted, textStart + 20);
}

TEST_F(Looks, ASelectableDrawsItsSelectedImageOverItsBackgroundOnlyWhileSelected) {
  Checkbox box;
  box.bounds = {0, 0, 20, 20};
  box.imageBounds = {0, 0, 20, 20};
  box.backgroundImage = Solid("look_bg.png", 0x0000ffff);
  // The mark is half transparent, so over the blue background it leaves about 128 red and 127
  // blue. Both above 100 proves that both images were drawn.
  box.selectedImage = Solid("look_mark.png", 0xff000080);
  for (bool selected : {false, true}) {
    box.SetSelected(selected);
    OffscreenCanvas canvas(20, 20);
    GraphicsContext::Scope scope(canvas.Context());
    box.Draw(canvas.Context());
    const Pixel p = canvas.AtViewPoint(10, 10);
    EXPECT_EQ(p.blue > 100 && p.red > 100, selected);
    EXPECT_EQ(p.alpha, 255);
  }
}

}  // namespace
}  // namespace ui
