/*
 * Drives widgets through Screen's mouse, localize and draw calls, or directly where no screen is
 * needed, and checks the states, callbacks and pixels that result. Place hands elements to a
 * Screen, which then owns them, while the selector tests keep theirs in a Group. Text resolver,
 * URL opener, locale and main bundle are process-wide, so the tests that depend on one set it
 * themselves. The progress tests draw into an offscreen canvas and read back one row of pixels as
 * letters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/url/UrlOpener.h"
#include "src/ui/Button.h"
#include "src/ui/Image.h"
#include "src/ui/ImageCache.h"
#include "src/ui/Label.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Progress.h"
#include "src/ui/Screen.h"
#include "src/ui/Selectable.h"
#include "src/ui/Selector.h"
#include "src/ui/Toolkit.h"
#include "src/ui/testsupport/ShippedBundle.h"
#include "src/ui/testsupport/TempBundle.h"
#include "src/ui/testsupport/TestImages.h"

namespace ui {
namespace {

// The screen takes ownership, so the returned reference is good only while the screen lives. The
// order of calls matters: of two overlapping elements, the one placed later is hit first.
template <typename T>
T& Place(Screen& screen, Rect bounds, const std::string& id = "") {
  auto layer = std::make_unique<T>();
  layer->bounds = bounds;
  layer->id = id;
  return static_cast<T&>(screen.Add(std::move(layer)));
}

// The point (75, 75) lies in both buttons and goes to the one added last; (25, 25) lies only in
// the lower one. Each press is released at the same point, since a click needs both halves on the
// same element.
TEST(ScreenDispatch, TheLaterOfTwoOverlappingElementsGetsThePressAndTheClick) {
  Screen screen("screen.test");
  std::vector<std::string> clicks;
  auto& below = Place<Button>(screen, {0, 0, 100, 100}, "below");
  auto& above = Place<Button>(screen, {50, 50, 100, 100}, "above");
  for (Button* b : {&below, &above}) {
    b->state = Button::kUp;
    b->clickHandler = [&](Button& clicked) { clicks.push_back(clicked.id); };
  }
  screen.OnMouseDown(75, 75);
  EXPECT_EQ(screen.Pressed(), &above);
  screen.OnMouseUp(75, 75);
  screen.OnMouseDown(25, 25);
  screen.OnMouseUp(25, 25);
  EXPECT_EQ(clicks, (std::vector<std::string>{"above", "below"}));
  // Half-open bounds: the right and top edges belong to the neighbour.
  EXPECT_TRUE(below.HitTest(0, 0));
  // The box covers x and y from 0 up to but not including 100, so x = 100 misses even with y well
  // inside, and the next line shows the same for y.
  EXPECT_FALSE(below.HitTest(100, 50));
  EXPECT_FALSE(below.HitTest(50, 100));
}

// Three elements share the same bounds. The hidden button and the label were added later and would
// win the press if they took part in hit testing, so the single click shows that both are passed
// over.
TEST(ScreenDispatch, HiddenAndInertElementsAreNotHit) {
  Screen screen("screen.test");
  int clicks = 0;
  auto& button = Place<Button>(screen, {0, 0, 100, 100});
  button.state = Button::kUp;
  button.clickHandler = [&](Button&) { ++clicks; };
  auto& hiddenOnTop = Place<Button>(screen, {0, 0, 100, 100});
  hiddenOnTop.state = Button::kUp;
  hiddenOnTop.visible = false;
  Place<Label>(screen, {0, 0, 100, 100});  // labels are not interactive
  screen.OnMouseDown(10, 10);
  screen.OnMouseUp(10, 10);
  EXPECT_EQ(clicks, 1);
}

// Inside this namespace a bare kDown or kUp is a pointer event, while Button::kDown and
// Button::kUp are states. The case table below uses both, so the qualifier must stay.
enum Event { kEnter, kDown, kUp, kLeave, kUpOutside };

// Each case replays its events on a new button and checks the final state and the number of
// clicks. A release inside after a press counts as a click; the state left behind depends on
// whether the pointer had entered: enter, down, up ends in kHover, but down, up alone ends in kUp.
// A press outlives leaving the button, so kDown stays until the release.
TEST(ButtonStates, FollowThePointer) {
  const struct {
    const char* name;
    int32_t initial;
    std::vector<Event> events;
    int32_t state;
    int clicks;
  } cases[] = {
      {"click while hovering", Button::kUp, {kEnter, kDown, kUp}, Button::kHover, 1},
      {"press shows down", Button::kUp, {kEnter, kDown}, Button::kDown, 0},
      {"release outside after leaving", Button::kUp, {kEnter, kDown, kLeave, kUpOutside}, Button::kUp, 0},
      {"release outside while hovering", Button::kUp, {kEnter, kDown, kUpOutside}, Button::kHover, 0},
      {"leaving while pressed keeps down", Button::kUp, {kEnter, kDown, kLeave}, Button::kDown, 0},
      {"disabled ignores everything", Button::kDisabled, {kEnter, kDown, kUp, kLeave}, Button::kDisabled, 0},
      {"click without hover", Button::kUp, {kDown, kUp}, Button::kUp, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen("screen.test");
    auto& button = Place<Button>(screen, {0, 0, 50, 20});
    button.state = c.initial;
    int clicks = 0;
    button.clickHandler = [&](Button&) { ++clicks; };
    for (Event e : c.events) {
      switch (e) {
        case kEnter:
          screen.OnMouseEnter(10, 10);
          break;
        case kDown:
          screen.OnMouseDown(10, 10);
          break;
        case kUp:
          screen.OnMouseUp(10, 10);
          break;
        case kLeave:
          screen.OnMouseLeave(10, 10);
          break;
        case kUpOutside:
          // The point (200, 200) is outside the 50 by 20 button, yet the release must still reach
          // the pressed button, or it would stay in kDown.
          screen.OnMouseUp(200, 200);
          break;
      }
    }
    EXPECT_EQ(button.state, c.state);
    EXPECT_EQ(clicks, c.clicks);
    // Only a release ends the press, so cases that stop on another event are left out: after
    // enter, down, leave the button is still held down.
    if (!c.events.empty() && (c.events.back() == kUp || c.events.back() == kUpOutside)) {
      EXPECT_EQ(screen.Pressed(), nullptr);
    }
  }
}

// Stands in for the opener so that a click on a link starts no browser. It holds a reference to
// the caller's list, which must outlive it.
class RecordingOpener : public platform::url::UrlOpener {
 public:
  explicit RecordingOpener(std::vector<std::string>& opened) : opened_(opened) {}
  bool Open(const std::string& url) override {
    opened_.push_back(url);
    return true;
  }

 private:
  std::vector<std::string>& opened_;
};

// The first click has no handler and goes to the opener; the second has one, which replaces the
// opening, so the list still holds one URL. The state is checked after every event because the
// release returns to kHighlighted, not kNormal, while the pointer is over the link.
TEST(LinkStates, HighlightAfterAClickWhileHoveringAndOpenTheUrlWithoutAHandler) {
  std::vector<std::string> opened;
  auto previous = platform::url::SetUrlOpener(std::make_unique<RecordingOpener>(opened));
  Screen screen("screen.test");
  auto& link = Place<Link>(screen, {0, 0, 80, 16});
  link.url = "https://help.example.test/setup";
  screen.OnMouseEnter(5, 5);
  EXPECT_EQ(link.state, Link::kHighlighted);
  screen.OnMouseDown(5, 5);
  EXPECT_EQ(link.state, Link::kDown);
  screen.OnMouseUp(5, 5);
  EXPECT_EQ(link.state, Link::kHighlighted);
  screen.OnMouseLeave(5, 5);
  EXPECT_EQ(link.state, Link::kNormal);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://help.example.test/setup"}));

  int handled = 0;
  link.clickHandler = [&](Link&) { ++handled; };
  screen.OnMouseDown(5, 5);
  screen.OnMouseUp(5, 5);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(opened.size(), 1u);
  // Restores the earlier opener while the list is still alive, as the recording one refers to it.
  platform::url::SetUrlOpener(std::move(previous));
}

// Three rounds of clicks tell toggling from staying selected: the checkbox goes true, false, true,
// while the other two remain true from the first round on.
TEST(Selectables, CheckboxesToggleWhileRadioButtonsAndListItemsStaySelected) {
  Screen screen("screen.test");
  auto& box = Place<Checkbox>(screen, {0, 0, 10, 10});
  auto& radio = Place<RadioButton>(screen, {20, 0, 10, 10});
  auto& item = Place<ListItem>(screen, {40, 0, 10, 10});
  // The item shows its selection through the label's colour, so the test supplies a label and two
  // colours that differ.
  item.label = std::make_unique<Label>();
  item.normalColor = {1, 1, 1, 1};
  item.selectedColor = {1, 0, 0, 1};
  auto click = [&](float x) {
    screen.OnMouseDown(x, 5);
    screen.OnMouseUp(x, 5);
  };
  std::vector<bool> boxStates, radioStates, itemStates;
  for (int i = 0; i < 3; ++i) {
    click(5);
    click(25);
    click(45);
    boxStates.push_back(box.selected);
    radioStates.push_back(radio.selected);
    itemStates.push_back(item.selected);
  }
  EXPECT_EQ(boxStates, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(radioStates, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(itemStates, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(item.label->color, item.selectedColor);
  item.SetSelected(false);
  EXPECT_EQ(item.label->color, item.normalColor);
}

// One selector with two radio buttons, used without a screen. The handler captures this and the
// selector keeps the addresses of a and b, so a Group must stay where it was constructed.
struct Group {
  Selector selector;
  RadioButton a, b;
  std::vector<std::string> seen;  // "a+" selected, "a-" unselected, as the group saw them
  explicit Group(bool multiselect) {
    selector.multiselect = multiselect;
    a.value = "a";
    b.value = "b";
    selector.selectionHandler = [this](Selectable& s) { seen.push_back(s.value + (s.selected ? "+" : "-")); };
    a.SetSelector(&selector);
    b.SetSelector(&selector);
    // Drops whatever was reported while the buttons joined, so that seen starts with the test's
    // own actions.
    seen.clear();
  }
};

// The order of the reports is the point: a is reported unselected before b is reported selected,
// so a handler does not see two selected items in between. Losing the selection does not end
// membership, so both stay in members.
TEST(Selectors, SingleSelectionUnselectsThePreviousItemFirst) {
  Group group(false);
  group.a.OnClick();
  group.b.OnClick();
  EXPECT_FALSE(group.a.selected);
  EXPECT_TRUE(group.b.selected);
  EXPECT_EQ(group.seen, (std::vector<std::string>{"a+", "a-", "b+"}));
  EXPECT_EQ(group.selector.selected, (std::vector<Selectable*>{&group.b}));
  EXPECT_EQ(group.selector.members, (std::vector<Selectable*>{&group.a, &group.b}));
}

TEST(Selectors, MultiselectKeepsEverySelection) {
  Group group(true);
  group.a.OnClick();
  group.b.OnClick();
  EXPECT_TRUE(group.a.selected);
  EXPECT_TRUE(group.b.selected);
  EXPECT_EQ(group.selector.selected, (std::vector<Selectable*>{&group.a, &group.b}));
}

// Making room for a new selection unselects the old one, and here both are the same button. It
// must stay selected, be listed once, and not be added to members a second time.
TEST(Selectors, RecordingASelectedMemberAgainKeepsItSelected) {
  Group group(false);
  group.a.SetSelected(true);
  group.selector.Add(group.a);
  EXPECT_TRUE(group.a.selected);
  EXPECT_EQ(group.selector.selected, (std::vector<Selectable*>{&group.a}));
  EXPECT_EQ(group.selector.members.size(), 2u);
}

// The box spans y from 360 to 400. A press at y = 100 is inside the frame but outside the box, so
// its drag is dropped; a press at 380 starts one. The handler gets the pointer's position (130,
// 385), not the distance moved (30, 5).
TEST(Frames, DragOnlyWhenThePressStartedInTheBox) {
  Screen screen("screen.test");
  auto& frame = Place<Frame>(screen, {0, 0, 600, 400});
  frame.box = {0, 360, 600, 40};
  std::vector<std::pair<float, float>> drags;
  frame.dragHandler = [&](float x, float y) { drags.emplace_back(x, y); };
  screen.OnMouseDown(100, 100);  // below the caption band
  screen.OnMouseDrag(120, 110);
  screen.OnMouseUp(120, 110);
  screen.OnMouseDown(100, 380);
  screen.OnMouseDrag(130, 385);
  screen.OnMouseUp(130, 385);
  EXPECT_EQ(drags, (std::vector<std::pair<float, float>>{{130, 385}}));
}

// Two keys are set, one for a text and one for a URL, so exactly two resolver calls are expected.
// The label without a key keeps its text because Resolve ignores an empty key.
TEST(Localize, ResolvesKeysOnceAndKeepsTextsTheControllerSet) {
  int calls = 0;
  SetTextResolver([&](const std::string& key) {
    ++calls;
    return "<" + key + ">";
  });
  Screen screen("screen.test");
  auto& keyed = Place<Label>(screen, {0, 0, 100, 20});
  keyed.textKey = "{Title}";
  auto& set = Place<Label>(screen, {0, 20, 100, 20});
  set.text = "set by the controller";
  auto& link = Place<Link>(screen, {0, 40, 100, 20});
  link.urlKey = "{Help}";
  screen.Localize();
  EXPECT_EQ(keyed.text, "<{Title}>");
  EXPECT_EQ(set.text, "set by the controller");
  EXPECT_EQ(link.url, "<{Help}>");
  EXPECT_EQ(calls, 2);
  // Drawing does not resolve again.
  OffscreenCanvas canvas(100, 60);
  screen.Draw(canvas.Context());
  EXPECT_EQ(calls, 2);

  // An empty resolver throws when called, which happens here because the keyed label still has its
  // key. It also removes the lambda that refers to the local counter.
  SetTextResolver(Resolver());
  EXPECT_THROW(screen.Localize(), std::bad_function_call);
}

TEST(Localize, ElementsWithoutAFaceTakeTheDefaultFace) {
  // The default face comes from the process's string table, read once from the shipped bundle.
  testing::ShippedBundle::Use();
  SetTextResolver([](const std::string& key) { return key; });
  // The locale has to be set before the refresh, which takes the face of the current locale.
  Bootstrapper::LocalizedStrings::SetLocale("enUS");
  RefreshDefaultFace();
  Label plain, named;
  named.face = "DejaVu Serif";
  plain.Localize();
  named.Localize();
  EXPECT_EQ(plain.usedFace, DefaultFace());
  EXPECT_EQ(named.usedFace, "DejaVu Serif");
}

// Each image fills one colour channel completely, so a pixel tells which image was drawn there.
// The files are written before LoadImage asks for them, and bundle_ is declared before bar_ so
// that its folder exists first and goes last.
class ProgressDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteSolidPng(bundle_.Resources() + "/bar_empty.png", 100, 10, 0x0000ffff);
    testing::WriteSolidPng(bundle_.Resources() + "/bar_full.png", 100, 10, 0xff0000ff);
    testing::WriteSolidPng(bundle_.Resources() + "/bar_lead.png", 10, 10, 0x00ff00ff);
    bar_.bounds = {0, 0, 100, 10};
    bar_.barRange = {0, 0, 100, 0};
    // The lead is 10 wide and starts 5 left of the fill's end, so it is centred on it.
    bar_.leadBox = {-5, 0, 10, 10};
    bar_.emptyImage = LoadImage("bar_empty.png");
    bar_.fullImage = LoadImage("bar_full.png");
    bar_.leadImage = LoadImage("bar_lead.png");
  }

  // One letter per column of the bar's middle row: e empty, f full, l lead.
  std::string Row() {
    OffscreenCanvas canvas(100, 10);
    GraphicsContext::Scope scope(canvas.Context());
    bar_.Draw(canvas.Context());
    std::string row;
    for (int x = 0; x < 100; ++x) {
      const auto p = canvas.At(x, 5);
      // Any column without a fully saturated channel, such as a blended edge, becomes '?' and
      // fails the comparison.
      row += p.blue == 255 ? 'e' : p.red == 255 ? 'f' : p.green == 255 ? 'l' : '?';
    }
    return row;
  }

  testing::TempBundle bundle_;
  Progress bar_;
};

// The fill ends at value times range width. For 0.5 of 100 that is 50, so the lead covers columns
// 45 to 54, leaving 45 full and 45 empty. For 0.02 it covers -3 to 6, of which 7 columns show. For
// 0.9 of 200 the end, 180, is clamped to 100 and the lead shows only its left half. At 0 and at 1
// no lead is drawn.
TEST_F(ProgressDrawing, FillsFromTheLeftWithTheLeadOnItsEnd) {
  const struct {
    double value;
    float rangeWidth;
    std::string row;
  } cases[] = {
      {0, 100, std::string(100, 'e')},
      {0.5, 100, std::string(45, 'f') + std::string(10, 'l') + std::string(45, 'e')},
      {0.02, 100, std::string(7, 'l') + std::string(93, 'e')},  // the lead is cut at the bar's start
      {1, 100, std::string(100, 'f')},
      {0.9, 200, std::string(95, 'f') + std::string(5, 'l')},  // the fill is clamped to the bounds
  };
  for (const auto& c : cases) {
    bar_.value = c.value;
    bar_.barRange.width = c.rangeWidth;
    EXPECT_EQ(Row(), c.row) << c.value << " of " << c.rangeWidth;
  }
}

}  // namespace
}  // namespace ui
