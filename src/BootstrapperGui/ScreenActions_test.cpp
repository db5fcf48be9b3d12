/*
 * Drives the controller through the widgets of its screens and checks what comes out: calls to a
 * fake worker, recorded window operations, opened addresses and reported events. Most tests make a
 * controller, bring it to a state with requests, ticks or delivered forms, and then click or press
 * the default key. State changes are requested first and applied by a tick, so the ticks between
 * steps matter. Tests that deliver forms set hasInterstitial beforehand, since it decides whether
 * a form reaches the splash screen directly or waits.
 */
#include <gtest/gtest.h>

#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/ErrorTables.h"
#include "src/Bootstrapper/FreeDiskSpace.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperGui/testsupport/ControllerFixture.h"
#include "src/ui/Button.h"
#include "src/ui/Image.h"
#include "src/ui/Label.h"
#include "src/ui/LoadScreen.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Selectable.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

using testing::GuiControllerTest;

// Adds ready-made forms and their delivery to the shared controller fixture.
class ScreenActionsTest : public GuiControllerTest {
 protected:
  static InstallFormInfo Form(uint32_t error, const std::string& parent = "/tmp/Games",
                              const std::string& name = "Quillhaven") {
    InstallFormInfo form;
    // The three folder fields agree with each other: by default /tmp/Games and Quillhaven give
    // /tmp/Games/Quillhaven.
    form.installFolder = parent + "/" + name;
    form.parentFolder = parent;
    form.folderName = name;
    form.requiredSpace = 12500000000ull;
    form.error = error;
    return form;
  }
  // Ticks twice: the task runs, then the state it requested is applied.
  void Deliver(const InstallFormInfo& form) {
    // The form is captured by value because the task runs later, in the tick. Entering through
    // DisplayInterstitial covers both the direct way and the held one.
    controller_->PostTask([this, form] { controller_->DisplayInterstitial(form); });
    Tick(2);
  }
};

TEST_F(ScreenActionsTest, EveryActionNameReachesItsOperation) {
  auto& c = Make();
  // OpenAppPage prefers the worker's locale, so this one has to turn up in the learn-more address
  // below.
  fake_->locale = "deDE";
  SetRedirectServiceAddress("http://127.0.0.1:9");
  Element<ui::Button>("bootstrap", "win_close_button").OnClick();
  EXPECT_EQ(c.ops.back(), "CloseWindow");
  Element<ui::Button>("error", "exit_button").OnClick();
  EXPECT_EQ(c.ops.back(), "CloseWindow");
  Element<ui::Button>("install", "win_minimize_button").OnClick();
  EXPECT_EQ(c.ops.back(), "ToggleMinimize");
  Element<ui::Frame>("splash", "root").OnMouseDrag(12, 388);
  EXPECT_EQ(c.ops.back(), "DragWindow 12 388");
  Element<ui::Link>("interstitial", "learn_more_link").OnClick();
  EXPECT_EQ(opened_, (std::vector<std::string>{"http://127.0.0.1:9/App/deDE/setup/app"}));
  Element<ui::Button>("splash", "install_button").OnClick();
  // The 1 shows that the shortcut checkbox starts out selected. The option must come before the
  // confirmation.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"SetInstallOption 1", "ConfirmInstallForm"}));
}

// Covers the ways a layer can miss its handler: a button's action on a frame or a link, a frame's
// action on a button, an unknown name and an empty one. The last button is bound properly and
// proves that the binding ran to the end of the list.
TEST_F(ScreenActionsTest, UnknownNamesAndNamesOnTheWrongKindStayUnbound) {
  auto& c = Make();
  auto screen = ui::LoadScreenFromText("test", R"({"screen": [
      {"frame": {"bounds": [0, 0, 100, 100], "box": [0, 0, 100, 20], "action": "exit", "id": "root"}},
      {"button": {"id": "unknown", "action": "no_such_action", "bounds": [0, 0, 10, 10], "state": 2}},
      {"button": {"id": "empty", "action": "", "bounds": [0, 0, 10, 10], "state": 2}},
      {"link": {"id": "install_link", "action": "install", "bounds": [0, 0, 10, 10]}},
      {"button": {"id": "drag_button", "action": "drag", "bounds": [0, 0, 10, 10], "state": 2}},
      {"button": {"id": "bound", "action": "minimize", "bounds": [0, 0, 10, 10], "state": 2}}]})");
  c.BindActions(*screen);
  EXPECT_FALSE(screen->Find<ui::Frame>("root")->dragHandler);
  EXPECT_FALSE(screen->Find<ui::Button>("unknown")->clickHandler);
  EXPECT_FALSE(screen->Find<ui::Button>("empty")->clickHandler);
  EXPECT_FALSE(screen->Find<ui::Link>("install_link")->clickHandler);
  EXPECT_FALSE(screen->Find<ui::Button>("drag_button")->clickHandler);
  EXPECT_TRUE(screen->Find<ui::Button>("bound")->clickHandler);
}

TEST_F(ScreenActionsTest, ChoosingALanguageRetranslatesAndConfirmingShowsBootstrapFirst) {
  auto& c = Make();
  c.RequestUIState(UISTATE_RUNNING_LANGUAGE);
  Tick();
  auto& german = Element<ui::Selectable>("language", "deDE");
  // The click goes through the selector to OnLanguageSelected, and also takes the selection away
  // from the other language.
  german.OnClick();
  EXPECT_EQ(LocalizedStrings::GetCurrentLocale(), "deDE");
  EXPECT_FALSE(Element<ui::Selectable>("language", "enUS").selected);
  EXPECT_EQ(c.ops.back(), "UpdateWindowTitle");
  EXPECT_EQ(Element<ui::Button>("language", "language_continue").text, LocalizedStrings::Translate("Button_Continue"));
  // Without this the line above could pass untranslated: if the German text equalled the English
  // one, a button never localized again would look right.
  EXPECT_NE(LocalizedStrings::Translate("Button_Continue"), "Continue");

  std::string screenAtApply, preferenceAtApply;
  // Screen and preference are noted from inside the worker's call. Looked at afterwards, both
  // would be right whatever the order of steps in ConfirmLanguage.
  fake_->onApplyLanguage = [&] {
    screenAtApply = c.CurrentScreenName();
    ReadPreference("Launcher", "Locale", preferenceAtApply);
  };
  Element<ui::Button>("language", "language_continue").OnClick();
  EXPECT_EQ(c.CurrentUIState(), UISTATE_RUNNING_BOOTSTRAP);
  EXPECT_EQ(screenAtApply, "bootstrap");
  EXPECT_EQ(preferenceAtApply, "deDE");
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"ApplyLanguageSelection deDE"}));
}

// Runs result codes through the form and checks everything that depends on them: notice, marks,
// button and space note.
TEST_F(ScreenActionsTest, TheFormShowsItsResultCode) {
  const std::string insufficient = LocalizedStrings::Translate("Notice_InsufficientSpace");
  const std::string badFolder = LocalizedStrings::Translate("Notice_InvalidInstallFolder");
  const std::string badName = LocalizedStrings::Translate("Notice_InvalidFolderName");
  struct Case {
    uint32_t code;
    std::string notice;  // empty: hidden
    bool spaceIcon, locationIcon, buttonEnabled, note;
  } cases[] = {
      {0, "", false, false, true, true},           {801, insufficient, true, false, false, false},
      {800, badFolder, false, true, false, false}, {804, badFolder, false, true, false, false},
      {805, badFolder, false, true, false, false}, {806, badFolder, false, true, false, false},
      {808, badName, false, true, false, false},   {802, "", false, false, false, false},
  };
  Settings::Instance().hasInterstitial = false;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    // A new controller for each case, so that no mark or notice is carried over from the one
    // before.
    Make();
    // Other processes write to the same disk: the space shown is read between these two.
    const uint64_t freeBefore = GetFreeDiskSpace("/tmp/Games/Quillhaven");
    Deliver(Form(k.code));
    const uint64_t freeAfter = GetFreeDiskSpace("/tmp/Games/Quillhaven");
    auto& notice = Element<ui::Label>("splash", "install_form_error");
    EXPECT_EQ(notice.visible, !k.notice.empty());
    if (!k.notice.empty()) {
      EXPECT_EQ(notice.text, k.notice);
    }
    EXPECT_EQ(Element<ui::Status>("splash", "qhav_install_space").alternate, k.spaceIcon);
    EXPECT_EQ(Element<ui::Status>("splash", "qhav_install_location").alternate, k.locationIcon);
    EXPECT_EQ(Element<ui::Button>("splash", "install_button").state == ui::Button::kDisabled, !k.buttonEnabled);
    EXPECT_EQ(Screen("splash").FindLayer("game_required_space_description")->visible, k.note);
    EXPECT_EQ(Element<ui::Status>("splash", "qhav_install_location").text, "/tmp/Games");
    const std::string space = Element<ui::Status>("splash", "qhav_install_space").text;
    const std::string required = "Space required: " + FormatByteSize(12500000000ull, false) + "    Space available: ";
    // Either reading will do, as the free space may change between the form's own measurement and
    // the two taken here.
    EXPECT_TRUE(space == required + FormatByteSize(freeBefore, false) ||
                space == required + FormatByteSize(freeAfter, false))
        << space;
    // Holds for the refused codes too: the form has to be on show for its notice to be read.
    EXPECT_EQ(controller_->CurrentUIState(), UISTATE_RUNNING_INSTALL_INIT);
  }
  // A later good form puts the disabled button back up.
  Deliver(Form(0));
  EXPECT_EQ(Element<ui::Button>("splash", "install_button").state, ui::Button::kUp);
}

// The lowest row of the drawing at which the screen's root and this label
// differ from the root alone, the label given room below its bounds; -1 when
// it draws nothing.
int LowestRowOfLabel(ui::Screen& screen, ui::Label& label) {
  // Visibility and bounds are changed for the drawings and put back before the comparison, so the
  // caller's screen comes out as it went in.
  std::vector<bool> shown;
  for (const auto& layer : screen.Layers()) shown.push_back(layer->visible);
  const ui::Rect bounds = label.bounds;
  auto draw = [&](bool withLabel) {
    // The root stays visible in both drawings, so that the background is the same and only the
    // label can make a difference.
    for (const auto& layer : screen.Layers())
      layer->visible = layer.get() == screen.Layers().front().get() || (withLabel && layer.get() == &label);
    const ui::Rect& root = screen.Layers().front()->bounds;
    auto canvas = std::make_unique<ui::OffscreenCanvas>(static_cast<int>(root.width), static_cast<int>(root.height));
    ui::testing::Render(screen, *canvas);
    return canvas;
  };
  // Bounds run from the bottom left: the room goes below by moving the bottom down.
  label.bounds.y -= 200;
  // The height grows by as much as the bottom drops, which keeps the top in place: y 300 and
  // height 20 become y 100 and height 220, with the top still at 320.
  label.bounds.height += 200;
  const auto with = draw(true), without = draw(false);
  label.bounds = bounds;
  for (size_t i = 0; i < shown.size(); ++i) screen.Layers()[i]->visible = shown[i];
  // Rows are searched from the bottom up, so the first pixel that differs lies in the lowest row
  // the label reaches.
  for (int y = with->Height() - 1; y >= 0; --y)
    for (int x = 0; x < with->Width(); ++x)
      if (!(with->At(x, y) == without->At(x, y))) return y;
  return -1;
}

// A refusal of the form says in full why and what to do, in every language:
// none of its words is cut off by the notice's bounds.
TEST_F(ScreenActionsTest, EveryNoticeOfTheFormFitsItsLineInEveryLanguage) {
  Settings::Instance().hasInterstitial = false;
  for (const std::string& locale : LocalizedStrings::GetLocaleCodes()) {
    LocalizedStrings::SetLocale(locale);
    // The path-too-long notice is taken from the Agent's messages and not from LocalizedStrings,
    // so both sources have to be switched to the language.
    ErrorTables::Initialize(locale);
    // One code for each different notice text; the folder codes that share the text of 800 are
    // left out.
    for (uint32_t code : {800u, 801u, 807u, 808u}) {
      SCOPED_TRACE(locale + " " + std::to_string(code));
      Make();
      Deliver(Form(code));
      auto& notice = Element<ui::Label>("splash", "install_form_error");
      // Needed before measuring: a label without text draws nothing, and the resulting -1 would
      // pass the check below.
      ASSERT_TRUE(notice.visible);
      const ui::Rect& root = Screen("splash").Layers().front()->bounds;
      // The notice's last row, counted from the top.
      const int bottom = static_cast<int>(root.height - notice.bounds.y) - 1;
      EXPECT_LE(LowestRowOfLabel(Screen("splash"), notice), bottom) << notice.text;
    }
  }
  // The tables outlive the controller, so the last language's messages are removed for the tests
  // that follow.
  ErrorTables::Clear();
}

TEST_F(ScreenActionsTest, TheInterstitialHoldsTheLatestFormUntilTheUserContinues) {
  Settings::Instance().hasInterstitial = true;
  auto& c = Make();
  Tick();
  Deliver(Form(0, "/tmp/first"));
  EXPECT_EQ(c.CurrentUIState(), UISTATE_RUNNING_INTERSTITIAL);
  // A refused form is held like a good one, and replaces the first.
  Deliver(Form(801, "/tmp/second"));
  EXPECT_EQ(c.CurrentUIState(), UISTATE_RUNNING_INTERSTITIAL);
  Element<ui::Button>("interstitial", "continue_button").OnClick();
  // The click has already filled in the form and requested the new state; the tick applies it.
  Tick();
  EXPECT_EQ(c.CurrentUIState(), UISTATE_RUNNING_INSTALL_INIT);
  EXPECT_EQ(Element<ui::Status>("splash", "qhav_install_location").text, "/tmp/second");
  // Accepted once: later forms go straight to the form.
  Deliver(Form(0, "/tmp/third"));
  EXPECT_EQ(Element<ui::Status>("splash", "qhav_install_location").text, "/tmp/third");
  EXPECT_EQ(c.CurrentUIState(), UISTATE_RUNNING_INSTALL_INIT);
}

TEST_F(ScreenActionsTest, AFormUpdatesTheScreenButMovesOnlyAnEarlyOrSettledUi) {
  Settings::Instance().hasInterstitial = false;
  struct Case {
    int32_t state;
    // An empty name keeps the UI on the bootstrap screen, as UpdateInstallForm asks for the form
    // only when there is a name.
    std::string folderName;
    int32_t expected;
  } cases[] = {
      {UISTATE_RUNNING_BOOTSTRAP, "Quillhaven", UISTATE_RUNNING_INSTALL_INIT},
      {UISTATE_RUNNING_BOOTSTRAP, "", UISTATE_RUNNING_BOOTSTRAP},
      {UISTATE_RUNNING_INSTALL_PROGRESS, "Quillhaven", UISTATE_RUNNING_INSTALL_PROGRESS},
      {UISTATE_RUNNING_ERROR, "Quillhaven", UISTATE_RUNNING_ERROR},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    auto& c = Make();
    c.RequestUIState(k.state);
    Tick();
    // State and folder name are made part of the path, so every case expects a text of its own and
    // one left from an earlier case cannot pass.
    Deliver(Form(0, "/tmp/k" + std::to_string(k.state) + k.folderName, k.folderName));
    EXPECT_EQ(c.CurrentUIState(), k.expected);
    // The text is checked in all cases, including those where the state stays put: only the move
    // to the form is held back, not its contents.
    EXPECT_EQ(Element<ui::Status>("splash", "qhav_install_location").text,
              "/tmp/k" + std::to_string(k.state) + k.folderName);
  }
}

TEST_F(ScreenActionsTest, TheFolderChooserStartsAtTheShownFolderAndItsAnswerGoesToTheWorker) {
  Settings::Instance().hasInterstitial = false;
  auto& c = Make();
  Deliver(Form(0, "/tmp/Games", "Quillhaven"));
  auto& change = Element<ui::Link>("splash", "change_location_link");
  change.OnClick();  // cancelled
  EXPECT_EQ(c.ops.back(), "ChooseFolder /tmp/Games | Quillhaven");
  // UpdateInstallForm needs the mutex, so holding it while the chooser is open would stall forms
  // arriving from the worker.
  EXPECT_TRUE(c.mutexFreeDuringChooser);
  // Cancelling must leave the worker's folder as it was.
  EXPECT_TRUE(fake_->Calls().empty());
  c.chooserAnswer = "/srv/picked";
  change.OnClick();
  // The picked folder is the parent; the worker receives it with the form's folder name added.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"SetInstallFolder /srv/picked/Quillhaven"}));
}

TEST_F(ScreenActionsTest, ReturnClosesTheErrorScreenAndConfirmsAnEnabledForm) {
  Settings::Instance().hasInterstitial = false;
  // setUp brings the controller to the screen in question. calls is what the key should send to
  // the worker, and closes whether it should close the window.
  struct Case {
    std::string name;
    std::function<void(GuiController&)> setUp;
    bool shortcut;
    std::vector<std::string> calls;
    bool closes;
  } cases[] = {
      {"no screen", [](GuiController&) {}, true, {}, false},
      {"bootstrap", [](GuiController& c) { c.Process(); }, true, {}, false},
      {"error",
       [](GuiController& c) {
         c.SetError("CRVQHTBTS00000BB9", "x", false);
         c.Process();
       },
       true,
       {},
       true},
      {"splash enabled",
       [this](GuiController&) { Deliver(Form(0)); },
       true,
       {"SetInstallOption 1", "ConfirmInstallForm"},
       false},
      {"splash enabled, no shortcut",
       [this](GuiController&) { Deliver(Form(0)); },
       false,
       {"SetInstallOption 0", "ConfirmInstallForm"},
       false},
      {"splash disabled", [this](GuiController&) { Deliver(Form(801)); }, true, {}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The fake worker serves all the cases, so its record is emptied before each.
    fake_->ClearCalls();
    auto& c = Make();
    k.setUp(c);
    Element<ui::Selectable>("splash", "qhav_shortcut_checkbox").selected = k.shortcut;
    // Setting up may record window operations too. Clearing them here leaves only what the key
    // itself causes.
    c.ops.clear();
    c.OnDefaultKey();
    EXPECT_EQ(fake_->Calls(), k.calls);
    EXPECT_EQ(c.Saw("CloseWindow"), k.closes);
  }
}

// Separates reporting a click from opening its address: opening needs both a code and an address,
// while the report is made regardless.
TEST_F(ScreenActionsTest, TheErrorLinkIsReportedAlwaysAndOpenedWhenThereIsSomethingToOpen) {
  StartCollector();
  struct Case {
    std::string code, url;
    bool opens;
  } cases[] = {
      {"CRVQHTBTS00000BB9", "http://127.0.0.1:9/App/enUS/setup/error/CRVQHTBTS00000BB9", true},
      {"", "http://127.0.0.1:9/x", false},
      {"CRVQHTBTS00000BB9", "", false},
  };
  size_t clicks = 0;
  {
    // The manager lives only inside this block, and the collected requests are counted after it is
    // gone.
    qha::analytics::AnalyticsManager manager;
    qha::analytics::SetClientId("client-7");
    qha::analytics::StartSession(false, "enUS", "US", "5", false, true, "qhav");
    for (const auto& k : cases) {
      SCOPED_TRACE(k.code + " " + k.url);
      opened_.clear();
      auto& c = Make();
      c.SetError(k.code, "message", false);
      auto& link = Element<ui::Link>("error", "error_link");
      // The key is emptied as the address is set, so that the click works with the case's own
      // address.
      link.urlKey.clear();
      link.url = k.url;
      link.OnClick();
      EXPECT_EQ(opened_, k.opens ? std::vector<std::string>{k.url} : std::vector<std::string>{});
    }
  }
  for (const auto& r : collector_->Requests())
    if (r.decodedType == "QHAV.BI.BootstrapperError" &&
        r.Field("error_type") == std::optional<std::string>("bootstrapper error-click-through"))
      ++clicks;
  // Every click is reported; analytics sends nothing for the one without a code text.
  EXPECT_EQ(clicks, 2u);
  const auto main = LogTexts("Main");
  // All three clicks reach the log. The one without a code leaves two spaces in a row where the
  // code would stand.
  EXPECT_EQ(std::count(main.begin(), main.end(), "Reporting error string:  additionalInfo: "), 1);
  EXPECT_EQ(std::count(main.begin(), main.end(), "Reporting error string: CRVQHTBTS00000BB9 additionalInfo: "), 2);
}

}  // namespace
}  // namespace Bootstrapper
