/*
 * Checks how layout texts become screens, by loading small JSON layouts and comparing the layers
 * with values worked out by hand. The fixture puts a common frame of 600 by 400 in front of a
 * test's own entries, so 400 is the height from which the flipped y values are counted and layer 0
 * is that frame. SetUp installs the shipped bundle and the resolvers before each test, because
 * translations, locale lists and image names come from them. The last two tests cover layouts that
 * must be refused and the screens that are shipped.
 */
#include "src/ui/LoadScreen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "src/ui/Button.h"
#include "src/ui/Image.h"
#include "src/ui/Label.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/Progress.h"
#include "src/ui/Selectable.h"
#include "src/ui/Selector.h"
#include "src/ui/Toolkit.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace ui {
namespace {

using Bootstrapper::LocalizedStrings;

// The box is a strip 40 high at the top of the frame, in layout coordinates. The frame has to come
// first, as a text that starts with another element is refused.
constexpr const char* kRoot = R"({"frame": {"bounds": [0, 0, 600, 400], "box": [0, 0, 600, 40]}})";

// An empty entries string adds no comma, since a trailing one is not valid JSON. The frame is
// element 0, so the first entry given here is element 1, the number that refusal messages use.
std::string Layout(const std::string& entries) {
  return std::string(R"({"screen": [)") + kRoot + (entries.empty() ? "" : ", ") + entries + "]}";
}

class LoadScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ShippedBundle::Use();
    testing::InstallResolvers();
  }
  std::unique_ptr<Screen> Load(const std::string& entries, const std::string& name = "test") {
    return LoadScreenFromText(name, Layout(entries));
  }
};

// A layout counts y down from the top and the window counts it up from the bottom, so y becomes
// frame height - y - height. The title gets 400 - 80 - 24 = 296, the button 400 - 340 - 36 = 24
// and the frame's box 400 - 0 - 40 = 360.
TEST_F(LoadScreenTest, ConvertsTheLayoutToTheWindowsBottomLeftOrigin) {
  auto screen = Load(
      R"({"label": {"id": "title", "bounds": [24, 80, 552, 24], "text": "{Button_Install}", "size": 14,
                    "color": [1, 1, 1, 1], "layout": [false, true]}},
         {"button": {"id": "go", "bounds": [436, 340, 140, 36], "state": 2, "text": "{Button_OK}"}},
         {"button": {"id": "idle", "bounds": [0, 0, 10, 10]}})");
  ASSERT_EQ(screen->Layers().size(), 4u);
  EXPECT_EQ(screen->Name(), "screen.test");
  auto* root = dynamic_cast<Frame*>(screen->Layers()[0].get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->bounds, (Rect{0, 0, 600, 400}));
  EXPECT_EQ(root->box, (Rect{0, 360, 600, 40}));
  auto* title = screen->Find<Label>("title");
  EXPECT_EQ(title->bounds, (Rect{24, 296, 552, 24}));
  EXPECT_EQ(title->layout, (LayoutFlags{false, true}));
  EXPECT_EQ(title->color, (Color{1, 1, 1, 1}));
  EXPECT_EQ(screen->Find<Button>("go")->bounds.y, 24);
  EXPECT_EQ(screen->Find<Button>("go")->state, Button::kUp);
  // The entry gives no state, and a button without one comes out disabled.
  EXPECT_EQ(screen->Find<Button>("idle")->state, Button::kDisabled);
  // Texts wait for Localize.
  EXPECT_EQ(title->text, "");
  screen->Localize();
  EXPECT_EQ(title->text, LocalizedStrings::Translate("Button_Install"));
}

// Values of the wrong kind are dropped one by one and do not fail the layout. In an array the
// remaining values close up: bounds [10, "x", 20, 30, 40, 50] is read as 10, 20, 30, 40 and the 50
// is left over.
TEST_F(LoadScreenTest, ReadsValuesOfTheirKindAndIgnoresTheRest) {
  auto screen = Load(R"(1, "text", [],
      {"label": {"id": "a", "bounds": [10, "x", 20, 30, 40, 50], "size": "big", "visible": 0,
                 "color": [0.5, true, 0.25], "layout": [true, 3, false, true]}},
      {"label": {"id": "a", "bounds": [1, 2]}},
      {"progress": {"id": "p", "percent": 0.4, "lead_box": [1, 2, 3, 4], "bar_range": [5, 6, 7, 8]}},
      {"link": {"id": "l", "state": 4.9, "url": "{Help}", "bounds": [0, 0, 100, 20],
                "image_box": [0, 2, 8, 8], "image": 5}},
      {"image": {"id": "pictured", "asset": "{background}"}})");
  // The frame, two labels, the bar, the link and the image: the other items are no entries.
  ASSERT_EQ(screen->Layers().size(), 6u);
  auto* first = dynamic_cast<Label*>(screen->Layers()[1].get());
  EXPECT_EQ(first->bounds, (Rect{10, 400 - 20 - 40, 30, 40}));
  // "size": "big" is no number and "visible": 0 is no boolean, so size stays 0 and the layer stays
  // visible.
  EXPECT_EQ(first->size, 0);
  EXPECT_TRUE(first->visible);
  // The true is skipped, so 0.25 moves up to second place, and components without a number are 0.
  EXPECT_EQ(first->color, (Color{0.5f, 0.25f, 0, 0}));
  EXPECT_EQ(first->layout, (LayoutFlags{true, false, true}));
  // The id map holds the later of two equal ids.
  EXPECT_EQ(screen->FindLayer("a"), screen->Layers()[2].get());
  auto* bar = screen->Find<Progress>("p");
  EXPECT_DOUBLE_EQ(bar->value, 0.4);
  EXPECT_EQ(bar->leadBox, (Rect{1, 2, 3, 4}));  // boxes keep their own coordinates
  EXPECT_EQ(bar->barRange, (Rect{5, 6, 7, 8}));
  auto* link = screen->Find<Link>("l");
  // The fraction is cut off, not rounded.
  EXPECT_EQ(link->state, 4);
  EXPECT_EQ(link->urlKey, "{Help}");
  EXPECT_EQ(link->imageBox.y, 20 - 2 - 8);  // within the link's own height
  EXPECT_EQ(link->image, nullptr);          // an image name must be a string
  // Image names go through the asset resolver: "{background}" is a resource-map entry.
  EXPECT_NE(screen->Find<Image>("pictured")->image, nullptr);
}

TEST_F(LoadScreenTest, SelectablesGrowOverTheirImagesAndLabels) {
  auto screen = Load(R"(
      {"checkbox": {"id": "box", "bounds": [100, 50, 16, 16], "image_bounds": [0, 0, 16, 16],
                    "label": {"bounds": [20, -1, 200, 18], "text": "plain"}, "selected": true}},
      {"checkbox": {"id": "checked", "bounds": [0, 0, 10, 10], "checked": true}},
      {"listitem": {"id": "item", "bounds": [0, 0, 10, 10], "selected": true,
                    "label": {"color": [1, 1, 1, 1]}, "selected_color": [1, 0, 0, 1]}})");
  // The label starts at x = 100 + 20 = 120 and is 200 wide, so it ends at 320. Its top is 50 - 1 =
  // 49 and it is 18 high, so it ends at 67. The box becomes 320 - 100 = 220 wide and 67 - 50 = 17
  // high. The label's top lies above the box but does not move it.
  auto* box = screen->Find<Checkbox>("box");
  // Layout coordinates: x and y stay, the far edges grow to 320 and 67.
  EXPECT_EQ(box->bounds, (Rect{100, 400 - 50 - 17, 220, 17}));
  // Label and image bounds are given relative to the selectable and come out in window
  // coordinates.
  EXPECT_EQ(box->label->bounds, (Rect{120, 400 - 49 - 18, 200, 18}));
  EXPECT_EQ(box->imageBounds, (Rect{100, 400 - 50 - 16, 16, 16}));
  // "checked" decides a check box, whatever "selected" says.
  EXPECT_FALSE(box->selected);
  EXPECT_TRUE(screen->Find<Checkbox>("checked")->selected);
  auto* item = screen->Find<ListItem>("item");
  EXPECT_TRUE(item->selected);
  // While the item is selected its label shows selected_color; the label's own colour is kept in
  // normalColor.
  EXPECT_EQ(item->label->color, (Color{1, 0, 0, 1}));
  EXPECT_EQ(item->normalColor, (Color{1, 1, 1, 1}));
}

TEST_F(LoadScreenTest, RadioButtonsJoinTheirSelectorAndTheLaterSelectionWins) {
  // The test holds its own share of the captured entries, so they can still be read after
  // Shutdown.
  auto captured = std::make_shared<qhav::log::testing::Captured>();
  qhav::log::Enable();
  qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured));
  auto screen = Load(R"(
      {"selector": {"id": "group"}},
      {"radiobutton": {"id": "one", "selector": "group", "selected": true}},
      {"radiobutton": {"id": "two", "selector": "group", "selected": true}},
      {"radiobutton": {"id": "stray", "selector": "nowhere", "selected": true}})");
  qhav::log::Shutdown();
  auto* group = screen->Find<Selector>("group");
  // Both entries ask to be selected. Selecting "two" clears "one", so the group has two members
  // but a single selection.
  EXPECT_FALSE(screen->Find<RadioButton>("one")->selected);
  EXPECT_TRUE(screen->Find<RadioButton>("two")->selected);
  EXPECT_EQ(group->members.size(), 2u);
  EXPECT_EQ(group->selected, (std::vector<Selectable*>{screen->Find<RadioButton>("two")}));
  // An unknown selector id is logged and leaves the button without a selector; the layout still
  // loads.
  EXPECT_EQ(screen->Find<RadioButton>("stray")->selector, nullptr);
  bool logged = false;
  for (const auto& entry : captured->Entries())
    logged |= entry.text == "Reference to undefined selector id: nowhere" && entry.channel == "Main";
  EXPECT_TRUE(logged);
}

TEST_F(LoadScreenTest, ElementsConvertWithTheTruncatedRootHeightAndTheBoxWithTheExactOne) {
  auto screen = LoadScreenFromText("test", R"({"screen": [
      {"frame": {"bounds": [0, 0, 800, 600.7], "box": [0, 0, 800, 40]}},
      {"layer": {"id": "x", "bounds": [0, 100, 10, 50]}}]})");
  // The element is converted with 600, the whole part of 600.7: 600 - 100 - 50 = 450. The frame's
  // box keeps the fraction: 600.7 - 0 - 40 = 560.7.
  EXPECT_EQ(screen->FindLayer("x")->bounds.y, 450);
  EXPECT_FLOAT_EQ(static_cast<Frame*>(screen->Layers()[0].get())->box.y, 560.7f);
}

// The panel's one "radiobutton" is the pattern for the generated buttons, whose ids are the locale
// codes.
TEST_F(LoadScreenTest, TheLanguageScreenLaysOutOneButtonPerLocaleRowByRow) {
  auto screen = LoadScreenFromText("language", Layout(R"(
      {"radiobuttonpanel": {"id": "panel", "bounds": [50, 100, 500, 300], "padding": [10, 10],
        "radiobutton": {"bounds": [0, 0, 150, 30], "label": {"bounds": [0, 0, 150, 30]}}}})"));
  const std::vector<std::string> codes = LocalizedStrings::GetLocaleCodes();
  // The loop below would check nothing on an empty list, so the count is asserted first.
  ASSERT_EQ(codes.size(), 16u);
  auto* panel = screen->Find<RadioButtonPanel>("panel");
  const auto names = LocalizedStrings::GetLocaleNames();
  for (size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    auto* button = screen->Find<RadioButton>(codes[i]);
    ASSERT_NE(button, nullptr);
    // Layers 0 and 1 are the frame and the panel, so the buttons start at 2, in the order of the
    // codes.
    EXPECT_EQ(button, screen->Layers()[2 + i].get());
    // (500 + 10) / (150 + 10) = 3.19: three to a row.
    const float x = 50 + static_cast<float>(i % 3) * 160;
    // i / 3 divides whole numbers before the cast, which gives the row. For i = 4 both column and
    // row are 1: x = 50 + 160 = 210, y = 100 + 40 = 140, and the flipped y is 400 - 140 - 30 =
    // 230.
    const float y = 100 + static_cast<float>(i / 3) * 40;
    EXPECT_EQ(button->bounds, (Rect{x, 400 - y - 30, 150, 30}));
    EXPECT_EQ(button->label->bounds.x, x);
    EXPECT_EQ(button->value, codes[i]);
    EXPECT_EQ(button->selector, &panel->selector);
    EXPECT_EQ(button->label->textKey, names.at(codes[i]));
    const std::string family = LocalizedStrings::GetFontFamily(codes[i]);
    // An empty family means that none of the listed fonts is available, and the label then takes
    // kFallbackFace.
    EXPECT_EQ(button->label->face, family.empty() ? kFallbackFace : family);
  }
  // Selection changes reach the panel's selector, which holds no members.
  std::vector<std::string> seen;
  panel->selector.selectionHandler = [&](Selectable& s) { seen.push_back(s.value + (s.selected ? "+" : "-")); };
  screen->Find<RadioButton>("frFR")->OnClick();
  screen->Find<RadioButton>("jaJP")->OnClick();
  // The second click clears frFR before it selects jaJP, so the handler hears of the loss first.
  EXPECT_EQ(seen, (std::vector<std::string>{"frFR+", "frFR-", "jaJP+"}));
  EXPECT_TRUE(panel->selector.members.empty());
}

TEST_F(LoadScreenTest, MalformedLayoutsAreRefusedWithAReason) {
  // Each row holds a screen name, a layout and a part of the expected message. Two limits apply to
  // the frame: 1e9 exceeds kMaxCoordinate, while 9000 is within it but exceeds kMaxWindowSide,
  // 8192. A font size of 100000 fails against kMaxFontSize, 1000.
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"test", "not json", "not a JSON document"},
      {"test", R"({"other": []})", "no \"screen\" array"},
      {"test", R"({"screen": 5})", "no \"screen\" array"},
      {"test", R"({"screen": [1, {}]})", "no elements"},
      {"test", R"({"screen": [{"label": {}}]})", "the first element is a \"label\""},
      {"test", Layout(R"({"widget": {}})"), "unknown element type \"widget\""},
      {"test", Layout(R"({"frame": 5})"), "Bad cast"},
      {"test", Layout(R"({"checkbox": {"label": 3}})"), "Bad cast"},
      {"test", Layout(R"({"radiobuttonpanel": {"radiobutton": []}})"), "Bad cast"},
      {"test", R"({"screen": [{"frame": {"bounds": [0, 0, 1e9, 400]}}]})", "\"bounds\" holds a number out of range"},
      {"test", R"({"screen": [{"frame": {"bounds": [0, 0, 1e999, 400]}}]})", "out of range"},
      {"test", R"({"screen": [{"frame": {"bounds": [0, 0, 0, 400]}}]})", "the frame's size is not a window's"},
      {"test", R"({"screen": [{"frame": {"bounds": [0, 0, 9000, 400]}}]})", "the frame's size is not a window's"},
      {"test", Layout(R"({"label": {"size": 100000}})"), "element 1 (\"label\"): \"size\" holds a number out of range"},
      {"test", Layout(R"({"link": {"image_box": [0, -1e7, 1, 1]}})"), "\"image_box\" holds a number out of range"},
      {"language", Layout(""), "no radio-button panel \"panel\""},
      {"language", Layout(R"({"radiobuttonpanel": {"id": "panel", "radiobutton": {}}})"),
       "the panel's \"radiobutton\" has no \"label\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      LoadScreenFromText(c.name, c.text);
      // Reached only when nothing was thrown; without it, a layout accepted by mistake would pass
      // the test.
      ADD_FAILURE() << "loaded";
    } catch (const json::Exception& e) {
      // LayoutError derives from json::Exception, so both kinds arrive here, and catching by
      // reference keeps the real type for the dynamic_cast below.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      // Refusals of our own name the screen; the document model's "Bad cast" is its own.
      if (std::string(c.reason) != "Bad cast") {
        EXPECT_NE(dynamic_cast<const LayoutError*>(&e), nullptr);
        EXPECT_NE(std::string(e.what()).find("screen." + std::string(c.name)), std::string::npos);
      }
    }
  }
  // A name without a resource in the bundle is refused like a malformed text.
  EXPECT_THROW(LoadScreen("nosuch"), LayoutError);
}

TEST_F(LoadScreenTest, EveryShippedScreenLoadsWithTheElementsTheControllerUses) {
  const struct {
    const char* screen;
    std::vector<const char*> ids;
  } cases[] = {
      {"language", {"panel", "enUS", "jaJP", "win_close_button", "win_minimize_button"}},
      {"bootstrap", {"bootstrap_text", "bootstrap_progress"}},
      {"interstitial", {"continue_button", "learn_more_link"}},
      {"splash",
       {"qhav_install_location", "qhav_install_space", "install_form_error", "game_required_space_description",
        "install_button", "qhav_shortcut_checkbox", "uninstall_instructions_header", "uninstall_instructions_border",
        "uninstall_instructions_description"}},
      {"install", {"install_progress", "install_progress_text", "install_zone_text"}},
      {"error", {"error_link", "error_text"}},
  };
  for (const auto& c : cases) {
    auto screen = LoadScreen(c.screen);
    EXPECT_EQ(screen->Name(), std::string("screen.") + c.screen);
    // FindLayer only shows that the id exists; the typed Find calls after the loop also check the
    // class of some elements.
    for (const char* id : c.ids) EXPECT_NE(screen->FindLayer(id), nullptr) << c.screen << " " << id;
  }
  auto splash = LoadScreen("splash");
  EXPECT_NE(splash->Find<Status>("qhav_install_location"), nullptr);
  EXPECT_NE(splash->Find<Checkbox>("qhav_shortcut_checkbox"), nullptr);
  // The temporary screen lives until the pointer has been compared, so the pointer must not be
  // kept beyond this statement.
  EXPECT_NE(LoadScreen("install")->Find<Progress>("install_progress"), nullptr);
  EXPECT_NE(LoadScreen("error")->Find<Link>("error_link"), nullptr);
}

}  // namespace
}  // namespace ui
