// The bundle's screens, loaded from their layouts and drawn offscreen in several
// locales as the controller would show them.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "src/ui/Button.h"
#include "src/ui/Image.h"
#include "src/ui/Label.h"
#include "src/ui/LoadScreen.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Progress.h"
#include "src/ui/Selectable.h"
#include "src/ui/Toolkit.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace ui {
namespace {

namespace fs = std::filesystem;
using Bootstrapper::LocalizedStrings;
using Pixel = OffscreenCanvas::Pixel;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement is never searched again.
  // Replacing "%%" with "%" turns "%%%%" into "%%", not into a single "%".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What the controller writes into each screen before it is drawn.
void FillAsController(Screen& screen, const std::string& locale) {
  // The branches go by the screen's own name with its "screen." prefix, not by the short name the
  // tests pass to Show. A screen without a branch, such as the interstitial, keeps what its layout
  // gives it.
  const std::string name = screen.Name();
  auto setText = [&](const char* id, const std::string& text) {
    // A screen without a label of that id is left as it is, and the test goes on.
    if (auto* label = screen.Find<Label>(id)) label->text = text;
  };
  if (name == "screen.bootstrap") {
    setText("bootstrap_text", LocalizedStrings::Translate("Checking_Version") + "..");
    screen.Find<Progress>("bootstrap_progress")->value = 0.25;
  } else if (name == "screen.language") {
    // The language entries have locale codes as their ids, so the locale being drawn also names
    // the entry to select.
    screen.Find<Selectable>(locale)->SetSelected(true);
  } else if (name == "screen.splash") {
    setText("qhav_install_location", "/home/player/Applications/Quillhaven");
    setText("qhav_install_space", Replace(Replace(LocalizedStrings::Translate("Install_Space_Requirements"), "%1%",
                                                  Bootstrapper::FormatByteSize(812000000, false)),
                                          "%2%", Bootstrapper::FormatByteSize(41200000000, false)));
    // Visibility is set in both directions, so the result depends on the locale alone and not on
    // what the layout starts with.
    const bool korean = locale == "koKR";
    for (const char* id :
         {"uninstall_instructions_header", "uninstall_instructions_border", "uninstall_instructions_description"})
      screen.FindLayer(id)->visible = korean;
  } else if (name == "screen.install") {
    setText("install_zone_text", LocalizedStrings::Translate("Installing_Client"));
    // The number goes in first, then the doubled percent sign is reduced to one: a text such as
    // "%1%%%" becomes "40%%" and then "40%".
    setText("install_progress_text",
            Replace(Replace(LocalizedStrings::Translate("Installing_App"), "%1%", "40"), "%%", "%"));
    // ProgressAtFortyPercentFillsFortyPercentOfTheBar computes the end of the fill from this same
    // 0.4, so the two must change together.
    screen.Find<Progress>("install_progress")->value = 0.4;
  } else if (name == "screen.error") {
    setText("error_text", "The setup files could not be read from the download server.");
    setText("error_link", LocalizedStrings::Translate("Error_Link_Label") + ": QHTBTS0000000C");
  }
}

class ShippedScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ShippedBundle::Use();
    testing::InstallResolvers();
  }

  // The order matters: the locale is set before anything is translated, and Localize comes last so
  // that it also runs over the texts that FillAsController wrote.
  std::unique_ptr<Screen> Show(const std::string& name, const std::string& locale) {
    LocalizedStrings::SetLocale(locale);
    RefreshDefaultFace();
    std::unique_ptr<Screen> screen = LoadScreen(name);
    FillAsController(*screen, locale);
    screen->Localize();
    return screen;
  }
};

// All zeros means the drawings are equal. A reference that cannot be compared is reported as every
// pixel differing by 255.
struct Difference {
  size_t pixels = 0;  // with a channel off by more than the tolerance
  int worst = 0;
};

Difference Compare(const OffscreenCanvas& canvas, const std::string& referencePath) {
  cairo_surface_t* reference = cairo_image_surface_create_from_png(referencePath.c_str());
  Difference d;
  // For a file it cannot read, cairo returns a surface in an error state rather than null, so the
  // status is tested and the surface still has to be destroyed. A size mismatch takes the same
  // path, which keeps the pixel loop within both images.
  if (cairo_surface_status(reference) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_width(reference) != canvas.Width() ||
      cairo_image_surface_get_height(reference) != canvas.Height()) {
    cairo_surface_destroy(reference);
    d.pixels = static_cast<size_t>(canvas.Width()) * canvas.Height();
    d.worst = 255;
    return d;
  }
  // The reference is painted into a canvas of its own so that both sides are read through the same
  // At and have the same pixel format.
  OffscreenCanvas loaded(canvas.Width(), canvas.Height());
  cairo_t* cr = loaded.Context().Cairo();
  cairo_set_source_surface(cr, reference, 0, 0);
  // The source operator replaces the target's pixels, alpha included. The default operator would
  // blend translucent pixels with what the canvas already holds.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_surface_destroy(reference);
  for (int y = 0; y < canvas.Height(); ++y) {
    for (int x = 0; x < canvas.Width(); ++x) {
      const Pixel a = canvas.At(x, y), b = loaded.At(x, y);
      // A pixel is judged by its worst channel: red 200 against 190 with the other channels equal
      // gives 10, which counts, while a difference of exactly 8 is still tolerated.
      const int off = std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue),
                                std::abs(a.alpha - b.alpha)});
      d.worst = std::max(d.worst, off);
      if (off > 8) ++d.pixels;
    }
  }
  return d;
}

// The reference test draws each screen in each locale, 24 drawings in all, and names each file
// after the pair, as in "splash.koKR.png".
const char* const kScreens[] = {"bootstrap", "language", "interstitial", "splash", "install", "error"};
const char* const kLocales[] = {"enUS", "deDE", "jaJP", "koKR"};

TEST_F(ShippedScreens, EveryScreenMatchesItsReferenceInEveryLocale) {
  const fs::path references = fs::path(QH_SOURCE_DIR) / "src/ui/testdata/screens";
  const fs::path actual = fs::path(QH_BINARY_DIR) / "screens-actual";
  fs::create_directories(actual);
  for (const char* name : kScreens) {
    for (const char* locale : kLocales) {
      SCOPED_TRACE(std::string(name) + " in " + locale);
      std::unique_ptr<Screen> screen = Show(name, locale);
      // The first layer is the root, and its bounds give the size of the canvas.
      const Rect& root = screen->Layers().front()->bounds;
      OffscreenCanvas canvas(static_cast<int>(root.width), static_cast<int>(root.height));
      testing::Render(*screen, canvas);
      const std::string file = std::string(name) + "." + locale + ".png";
      // The drawing is written before it is compared, so that a failure leaves a picture to set
      // beside the reference.
      ASSERT_TRUE(canvas.WritePng((actual / file).string()));
      const fs::path reference = references / file;
      if (!fs::exists(reference)) {
        // First run: the reference is this drawing; it is kept with the sources.
        ASSERT_TRUE(canvas.WritePng(reference.string()));
        continue;
      }
      // One pixel in a thousand may differ: 240 on a canvas of 600 by 400. Exceeding this does not
      // end the test, so the remaining screens and locales are still compared.
      const Difference d = Compare(canvas, reference.string());
      // Anti-aliasing may move by a level or two; a changed drawing moves far more.
      EXPECT_LE(d.pixels, static_cast<size_t>(canvas.Width() * canvas.Height() / 1000))
          << "worst channel difference " << d.worst << "; drawn: " << (actual / file);
    }
  }
}

// Checks that do not lean on the references: what the layout says must show
// where it says, sampled in the drawing.
class SampledScreens : public ShippedScreens {
 protected:
  // The screen is kept together with its drawing because the tests take the bounds they sample
  // from its layers.
  struct Drawn {
    std::unique_ptr<Screen> screen;
    std::unique_ptr<OffscreenCanvas> canvas;
  };
  Drawn Draw(const std::string& name, const std::string& locale) {
    Drawn d{Show(name, locale), nullptr};
    const Rect& root = d.screen->Layers().front()->bounds;
    d.canvas = std::make_unique<OffscreenCanvas>(static_cast<int>(root.width), static_cast<int>(root.height));
    testing::Render(*d.screen, *d.canvas);
    return d;
  }
};

// The background image as a canvas of the window's size, to compare regions with.
std::unique_ptr<OffscreenCanvas> Background() {
  auto canvas = std::make_unique<OffscreenCanvas>(600, 400);
  cairo_surface_t* image = cairo_image_surface_create_from_png(
      (testing::ShippedBundle::Path() + "/Contents/Resources/background_setup.png").c_str());
  // The image is painted unscaled from the top left corner, so its pixels line up with a drawing
  // of the same size.
  cairo_set_source_surface(canvas->Context().Cairo(), image, 0, 0);
  cairo_paint(canvas->Context().Cairo());
  cairo_surface_destroy(image);
  return canvas;
}

// Counts exact mismatches, without the tolerance that Compare allows. The rectangle is in view
// coordinates, as layer bounds are, and its far edges are excluded: 40 by 10 gives at most 400.
size_t PixelsDifferingFrom(const OffscreenCanvas& drawn, const OffscreenCanvas& other, const Rect& r) {
  size_t count = 0;
  for (float y = r.y; y < r.y + r.height; ++y)
    for (float x = r.x; x < r.x + r.width; ++x)
      if (!(drawn.AtViewPoint(x, y) == other.AtViewPoint(x, y))) ++count;
  return count;
}

// The weights add up to 1, so black gives 0 and white gives 1, while pure red gives 0.2126. Alpha
// is not considered.
double Luminance(const Pixel& p) { return (0.2126 * p.red + 0.7152 * p.green + 0.0722 * p.blue) / 255; }

TEST_F(SampledScreens, ButtonLabelsStandOutFromTheirFaces) {
  const struct {
    const char* screen;
    const char* button;
  } cases[] = {{"splash", "install_button"},
               {"error", "exit_button"},
               {"language", "language_continue"},
               {"interstitial", "continue_button"}};
  for (const auto& c : cases) {
    for (const char* locale : {"enUS", "jaJP"}) {
      SCOPED_TRACE(std::string(c.screen) + " " + locale);
      Drawn d = Draw(c.screen, locale);
      auto* button = d.screen->Find<Button>(c.button);
      ASSERT_NE(button, nullptr);
      ASSERT_EQ(button->state, Button::kUp);
      // The face is a light gold; the label is drawn in dark ink on it.
      const Rect& b = button->bounds;
      // The two counters split the samples at a luminance of 0.35. The margins of 8 at the sides
      // and 4 at top and bottom keep the button's edge out of the count.
      size_t ink = 0, face = 0;
      for (float y = b.y + 4; y < b.y + b.height - 4; ++y)
        for (float x = b.x + 8; x < b.x + b.width - 8; ++x)
          (Luminance(d.canvas->AtViewPoint(x, y)) < 0.35 ? ink : face)++;
      // There must be enough ink for a label to be there at all, and the face must still dominate:
      // with 100 dark samples, more than 300 light ones are needed.
      EXPECT_GT(ink, 30u);
      EXPECT_GT(face, ink * 3);
    }
  }
}

TEST_F(SampledScreens, HiddenElementsDrawNothing) {
  auto background = Background();
  // Without Korean the uninstall notice is hidden: its area shows the bare background.
  Drawn english = Draw("splash", "enUS");
  // Copied from the English screen and used for the Korean one too, so both drawings are sampled
  // in the same place.
  const Rect border = english.screen->FindLayer("uninstall_instructions_border")->bounds;
  EXPECT_EQ(PixelsDifferingFrom(*english.canvas, *background, border), 0u);
  Drawn korean = Draw("splash", "koKR");
  // More than two full rows' worth of pixels must change: for a border 200 wide, more than 400.
  EXPECT_GT(PixelsDifferingFrom(*korean.canvas, *background, border), border.width * 2);
}

// The window has no title bar: its own close and minimize buttons are the
// only ones it has, and show on every screen.
TEST_F(SampledScreens, TheWindowsOwnButtonsShowOnEveryScreen) {
  auto background = Background();
  for (const char* name : kScreens) {
    Drawn d = Draw(name, "enUS");
    // A button counts as shown when more than 20 pixels within its bounds differ from the bare
    // background, so the test need not know its image.
    for (const char* id : {"win_close_button", "win_minimize_button"})
      EXPECT_GT(PixelsDifferingFrom(*d.canvas, *background, d.screen->FindLayer(id)->bounds), 20u) << name << " " << id;
  }
}

TEST_F(SampledScreens, ProgressAtFortyPercentFillsFortyPercentOfTheBar) {
  Drawn d = Draw("install", "enUS");
  auto* bar = d.screen->Find<Progress>("install_progress");
  const Rect& b = bar->bounds;
  const float middle = b.y + b.height / 2;
  const float end = b.x + 0.4f * b.width;
  // White also has a high red value, so a low blue value is required to tell gold from it.
  auto gold = [](const Pixel& p) { return p.red > 150 && p.blue < 130; };
  // Clear of the lead image, which rides on the end of the fill.
  for (float x = b.x + 4; x < end - 14; x += 3) EXPECT_TRUE(gold(d.canvas->AtViewPoint(x, middle))) << x;
  // The samples stay 14 away from the end of the fill and 4 inside the edge of the bar. With the
  // bar at 50 and 300 wide, the fill ends at 170 and this loop starts at 184.
  for (float x = end + 14; x < b.x + b.width - 4; x += 3) EXPECT_FALSE(gold(d.canvas->AtViewPoint(x, middle))) << x;
}

TEST_F(SampledScreens, LayoutRectanglesLandAtTheirTopLeftPositions) {
  auto background = Background();
  Drawn d = Draw("bootstrap", "enUS");
  // The logo is written at [190, 130, 220, 48] from the top left of the window.
  OffscreenCanvas& c = *d.canvas;
  size_t inside = 0, above = 0, below = 0;
  // At counts rows from the top, unlike the view coordinates of the layer bounds. The logo covers
  // columns 190 to 409 and rows 130 to 177. The ten rows on either side must match the background,
  // so a logo that is shifted or too tall fails.
  for (int x = 190; x < 410; ++x) {
    for (int y = 130; y < 178; ++y) inside += !(c.At(x, y) == background->At(x, y));
    for (int y = 120; y < 130; ++y) above += !(c.At(x, y) == background->At(x, y));
    for (int y = 178; y < 188; ++y) below += !(c.At(x, y) == background->At(x, y));
  }
  EXPECT_GT(inside, 1000u);
  EXPECT_EQ(above, 0u);
  EXPECT_EQ(below, 0u);
}

TEST_F(SampledScreens, CentredStatusTextSitsInTheMiddleOfItsLabel) {
  Drawn d = Draw("bootstrap", "enUS");
  const Rect& b = d.screen->FindLayer("bootstrap_text")->bounds;
  // Both start at the opposite edge, so a label without any light pixel leaves left greater than
  // right and fails the assertion below. Light pixels from 250 to 350 in a label at 100 that is
  // 400 wide give a centre of 300 on both sides.
  float left = b.x + b.width, right = b.x;
  for (float y = b.y; y < b.y + b.height; ++y)
    for (float x = b.x; x < b.x + b.width; ++x)
      if (Luminance(d.canvas->AtViewPoint(x, y)) > 0.5) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  ASSERT_LT(left, right);
  EXPECT_NEAR((left + right) / 2, b.x + b.width / 2, 3);
}

}  // namespace
}  // namespace ui
