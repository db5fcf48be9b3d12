/*
 * Draws on offscreen canvases and reads pixels back to check image loading, scaling, text
 * placement and the font fallback. Positions are mostly given in view points from the bottom left,
 * as the drawing calls take them. A Scope has to be alive around each draw, since it selects the
 * canvas. Text is judged by the box of its ink with some tolerance rather than by exact pixels,
 * and the tests count on DejaVu Sans being installed.
 */
#include "src/ui/Drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "src/ui/FontFamilies.h"
#include "src/ui/ImageCache.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/testsupport/TempBundle.h"
#include "src/ui/testsupport/TestImages.h"

namespace ui {
namespace {

using Pixel = OffscreenCanvas::Pixel;
constexpr Pixel kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

// Gives each test a bundle to write images into. File names differ between the tests because the
// result of a lookup is remembered by name.
class DrawingTest : public ::testing::Test {
 protected:
  testing::TempBundle bundle_;
};

TEST_F(DrawingTest, AnImageIsReadOnceAndAMissingOneIsNotLookedForAgain) {
  const std::string file = bundle_.Resources() + "/once.png";
  testing::WriteSolidPng(file, 4, 4, 0xff0000ff);
  ImageRef first = LoadImage("once.png");
  ASSERT_NE(first, nullptr);
  // With the file gone, only a remembered image can answer the next call.
  std::remove(file.c_str());
  EXPECT_EQ(LoadImage("once.png"), first);

  EXPECT_EQ(LoadImage("later.png"), nullptr);
  // The file now exists, but the earlier miss is remembered as well, so the name still gives null.
  testing::WriteSolidPng(bundle_.Resources() + "/later.png", 4, 4, 0xff0000ff);
  EXPECT_EQ(LoadImage("later.png"), nullptr);

  bundle_.AddResource("text.png", "not an image");
  EXPECT_EQ(LoadImage("text.png"), nullptr);
  bundle_.AddResource("noextension", "");
  EXPECT_EQ(LoadImage("noextension"), nullptr);
  EXPECT_EQ(LoadImage("../once.png"), nullptr);
}

TEST_F(DrawingTest, ThreadsLoadingTheSameNamesShareOneImageEach) {
  for (int i = 0; i < 4; ++i)
    testing::WriteSolidPng(bundle_.Resources() + "/shared" + std::to_string(i) + ".png", 4, 4, 0xff0000ff);
  // Sized before the threads start and not resized afterwards, so each thread's reference to its
  // own list stays valid.
  std::vector<std::vector<ImageRef>> seen(8);
  std::vector<std::thread> threads;
  for (auto& handles : seen)
    threads.emplace_back([&handles] {
      for (int round = 0; round < 50; ++round)
        for (int i = 0; i < 4; ++i) handles.push_back(LoadImage("shared" + std::to_string(i) + ".png"));
    });
  for (auto& t : threads) t.join();
  for (const auto& handles : seen) {
    // 50 rounds of 4 names make 200 handles. Entry k belongs to name k % 4, so comparing with the
    // first four handles of the first thread shows that all threads got the same image per name.
    ASSERT_EQ(handles.size(), 200u);
    for (size_t k = 0; k < handles.size(); ++k) {
      ASSERT_NE(handles[k], nullptr);
      EXPECT_EQ(handles[k], seen[0][k % 4]);
    }
  }
}

TEST_F(DrawingTest, ImagesAreScaledIntoBottomLeftRectangles) {
  testing::WriteQuadrantPng(bundle_.Resources() + "/quadrants.png");
  ImageRef image = LoadImage("quadrants.png");
  ASSERT_NE(image, nullptr);
  OffscreenCanvas canvas(40, 40);
  GraphicsContext::Scope scope(canvas.Context());
  // On the 40-high canvas this covers 10 to 30 in both directions. The probes sit 2 to 3 points
  // inside each corner, clear of the seams between the quadrants, and two more lie outside.
  DrawImage(image, Rect{10, 10, 20, 20});
  // The image's bottom row lands at the rectangle's bottom, near the view's origin.
  EXPECT_EQ(canvas.AtViewPoint(12, 12), kBlue);
  EXPECT_EQ(canvas.AtViewPoint(27, 12), kWhite);
  EXPECT_EQ(canvas.AtViewPoint(12, 27), kRed);
  EXPECT_EQ(canvas.AtViewPoint(27, 27), kGreen);
  EXPECT_EQ(canvas.AtViewPoint(5, 5).alpha, 0);
  EXPECT_EQ(canvas.AtViewPoint(31, 31).alpha, 0);

  // A region is picked in the image's own bottom-left coordinates.
  const struct {
    Rect source;
    Pixel pixel;
  } parts[] = {{{0, 0, 1, 1}, kBlue}, {{1, 0, 1, 1}, kWhite}, {{0, 1, 1, 1}, kRed}, {{1, 1, 1, 1}, kGreen}};
  // Each source is a single pixel enlarged to 8 by 8. Probing near both corners shows that
  // neighbouring pixels do not bleed in and that the colour does not fade at the border.
  for (const auto& part : parts) {
    canvas.Clear();
    DrawImagePart(image, Rect{0, 0, 8, 8}, part.source);
    EXPECT_EQ(canvas.AtViewPoint(1, 1), part.pixel);
    EXPECT_EQ(canvas.AtViewPoint(6, 6), part.pixel);
    EXPECT_EQ(canvas.AtViewPoint(9, 9).alpha, 0);
  }
  // No image, or nothing to draw from, draws nothing.
  canvas.Clear();
  DrawImage(nullptr, Rect{0, 0, 40, 40});
  // A source of zero width has nothing to scale and is skipped before any division by it.
  DrawImagePart(image, Rect{0, 0, 40, 40}, Rect{0, 0, 0, 2});
  EXPECT_EQ(canvas.AtViewPoint(20, 20).alpha, 0);
}

TEST(ParagraphStyles, FollowTheLayoutFlags) {
  // The last case sets both clipping and truncation to show that truncation wins.
  const struct {
    LayoutFlags flags;
    LineBreakMode lineBreak;
    TextAlignment alignment;
  } cases[] = {
      {{}, LineBreakMode::kWordWrapping, TextAlignment::kNatural},
      {{true}, LineBreakMode::kClipping, TextAlignment::kNatural},
      {{false, true}, LineBreakMode::kWordWrapping, TextAlignment::kCentre},
      {{false, false, true}, LineBreakMode::kWordWrapping, TextAlignment::kNatural},
      {{false, false, false, true}, LineBreakMode::kTruncatingMiddle, TextAlignment::kNatural},
      {{true, true, false, true}, LineBreakMode::kTruncatingMiddle, TextAlignment::kCentre},
  };
  for (const auto& c : cases) {
    const ParagraphStyle style = MakeParagraphStyle(c.flags);
    EXPECT_EQ(style.lineBreak, c.lineBreak);
    EXPECT_EQ(style.alignment, c.alignment);
    EXPECT_EQ(style.paragraphSpacingBefore, 0);
  }
  EXPECT_EQ(static_cast<int>(LineBreakMode::kClipping), 2);
  EXPECT_EQ(static_cast<int>(LineBreakMode::kTruncatingMiddle), 5);
  EXPECT_EQ(static_cast<int>(TextAlignment::kCentre), 2);
}

// Matching is case-sensitive and takes whole names: neither a lower-case spelling nor the first
// word of a family is enough.
TEST(FontFamilies, AreMatchedExactly) {
  EXPECT_TRUE(IsFontFamilyAvailable("DejaVu Sans"));
  EXPECT_FALSE(IsFontFamilyAvailable("dejavu sans"));
  EXPECT_FALSE(IsFontFamilyAvailable("DejaVu"));
  EXPECT_FALSE(IsFontFamilyAvailable("Corvanta"));
}

// The box, in view points, of the pixels the text put down.
struct Ink {
  // The limits start inverted so that the first inked pixel replaces all four. Without ink they
  // stay meaningless, so tests check the pixel count first where that could mislead.
  float left = 1e9, right = -1, bottom = 1e9, top = -1;
  int pixels = 0;
  Pixel darkest{255, 255, 255, 0};
};

Ink InkOf(const OffscreenCanvas& canvas) {
  Ink ink;
  for (int y = 0; y < canvas.Height(); ++y)
    for (int x = 0; x < canvas.Width(); ++x) {
      const Pixel p = canvas.At(x, y);
      // Skips the faint fringe of antialiasing, which would widen the box.
      if (p.alpha < 128) continue;
      // Rows count from the top and view points from the bottom: on a canvas 60 high, row 0
      // becomes 59.
      const float vy = static_cast<float>(canvas.Height() - 1 - y);
      ink.left = std::min(ink.left, static_cast<float>(x));
      ink.right = std::max(ink.right, static_cast<float>(x));
      ink.bottom = std::min(ink.bottom, vy);
      ink.top = std::max(ink.top, vy);
      ++ink.pixels;
      if (p.red + p.green + p.blue < ink.darkest.red + ink.darkest.green + ink.darkest.blue) ink.darkest = p;
    }
  return ink;
}

constexpr Color kOpaqueWhite{1, 1, 1, 1};

TEST(Texts, CentredBothWaysSitInTheMiddleOfTheRectangle) {
  OffscreenCanvas canvas(300, 60);
  GraphicsContext::Scope scope(canvas.Context());
  DrawText("Hamburgefonts", "DejaVu Sans", 14, kOpaqueWhite, Rect{0, 0, 300, 60}, {true, true, true});
  const Ink ink = InkOf(canvas);
  ASSERT_GT(ink.pixels, 50);
  EXPECT_NEAR((ink.left + ink.right) / 2, 150, 2);
  // The vertical tolerance is wider because centring goes by the font's line height, while the ink
  // depends on which letters rise or descend.
  EXPECT_NEAR((ink.bottom + ink.top) / 2, 30, 4);

  // Without the flags the text starts at the top left.
  canvas.Clear();
  DrawText("Hamburgefonts", "DejaVu Sans", 14, kOpaqueWhite, Rect{0, 0, 300, 60}, {});
  const Ink plain = InkOf(canvas);
  // Left alignment puts the first letter near x 0, and the text hangs from the top edge at 60.
  EXPECT_LT(plain.left, 3);
  EXPECT_GT(plain.top, 50);
}

TEST(Texts, TruncatingInTheMiddleKeepsBothEndsWithinTheRectangle) {
  const std::string text = "/home/player/a/very/long/path/to/the/install/folder/Quillhaven";
  // The rectangle spans x 10 to 160, so 159 is the last column that may hold ink.
  const Rect rect{10, 0, 150, 20};
  OffscreenCanvas clipped(200, 20), truncated(200, 20);
  {
    GraphicsContext::Scope scope(clipped.Context());
    DrawText(text, "DejaVu Sans", 12, kOpaqueWhite, rect, {true});
  }
  {
    GraphicsContext::Scope scope(truncated.Context());
    DrawText(text, "DejaVu Sans", 12, kOpaqueWhite, rect, {false, false, false, true});
  }
  const Ink c = InkOf(clipped), t = InkOf(truncated);
  EXPECT_GE(c.left, 10);
  EXPECT_LE(c.right, 159);
  EXPECT_GE(t.left, 10);
  EXPECT_LE(t.right, 159);
  // The clipped text runs into the edge; the truncated one ends on its last
  // whole letter, and the two differ in their right half, where the tail shows.
  EXPECT_GE(c.right, 157);
  int differing = 0;
  // 85 is the rectangle's middle, 10 + 150 / 2. To its right the truncated text shows the end of
  // the path and the clipped one still its earlier part.
  for (int x = 85; x < 160; ++x)
    for (int y = 0; y < 20; ++y) differing += !(clipped.At(x, y) == truncated.At(x, y));
  EXPECT_GT(differing, 40);
}

TEST(Texts, AFaceThatIsNotInstalledDrawsWithTheDefaultAttributes) {
  OffscreenCanvas canvas(200, 30);
  GraphicsContext::Scope scope(canvas.Context());
  DrawText("Fallback", "No Such Family", 30, kOpaqueWhite, Rect{0, 0, 200, 30}, {});
  const Ink ink = InkOf(canvas);
  ASSERT_GT(ink.pixels, 20);
  // Black and the default size, not the white 30 points that were asked for.
  EXPECT_LT(ink.darkest.red + ink.darkest.green + ink.darkest.blue, 60);
  // Ink 30 points in size would be taller than this; 12 fits below the limit.
  EXPECT_LT(ink.top - ink.bottom, 16);
}

TEST_F(DrawingTest, TheImageOfALinkFollowsTheEndOfItsCentredText) {
  testing::WriteSolidPng(bundle_.Resources() + "/marker.png", 4, 4, 0xff0000ff);
  ImageRef marker = LoadImage("marker.png");
  const std::string text = "Error code";
  // Measured outside any Scope, with the face and size used for drawing, so the expected start
  // rests on the same layout.
  const double width = MeasureText(text, "DejaVu Sans", 12).width;
  ASSERT_GT(width, 20);
  const struct {
    LayoutFlags flags;
    // For a text 60 wide, the image starts at (60 + 300) / 2 + 4 = 184 when centred and at 60 + 4
    // = 64 otherwise; the 4 is the image box's x.
    double start;
  } cases[] = {{{false, true}, (width + 300) * 0.5 + 4}, {{}, width + 4}};
  for (const auto& c : cases) {
    OffscreenCanvas canvas(320, 20);
    GraphicsContext::Scope scope(canvas.Context());
    // Transparent text leaves only the image to see.
    DrawText(text, "DejaVu Sans", 12, Color{1, 1, 1, 1}, Rect{0, 0, 300, 20}, c.flags, marker, Rect{4, 2, 8, 8});
    float first = -1;
    // Scans a row inside the box, which spans y 2 to 10, for the first column that is fully red
    // without green, the marker's colour.
    for (int x = 0; x < 320 && first < 0; ++x)
      if (canvas.AtViewPoint(static_cast<float>(x), 6).red == 255 &&
          canvas.AtViewPoint(static_cast<float>(x), 6).green == 0)
        first = static_cast<float>(x);
    EXPECT_NEAR(first, c.start, 1.0);
    EXPECT_EQ(canvas.AtViewPoint(first + 2, 2).green, 0);  // box y 2 up from the bottom
    // One point below the box nothing may be drawn.
    EXPECT_EQ(canvas.AtViewPoint(first + 2, 1).alpha, 0);
  }
}

TEST_F(DrawingTest, AHalfTransparentTextColourDrawsItsImageHalfTransparent) {
  testing::WriteSolidPng(bundle_.Resources() + "/solid.png", 4, 4, 0xff0000ff);
  OffscreenCanvas canvas(100, 20);
  GraphicsContext::Scope scope(canvas.Context());
  // The empty text has no width, so the image starts at x 0. The face must be an installed one,
  // because the fallback would ignore the colour's alpha and draw the image opaque. Half of 255
  // gives about 128.
  DrawText("", "DejaVu Sans", 12, Color{1, 1, 1, 0.5f}, Rect{0, 0, 100, 20}, {}, LoadImage("solid.png"),
           Rect{0, 0, 10, 10});
  EXPECT_NEAR(canvas.AtViewPoint(5, 5).alpha, 128, 1);
}

}  // namespace
}  // namespace ui
