/*
 * Drives the real application window on a virtual X server, with a fake bootstrap object in place
 * of the worker. The fixture builds a delegate as the program would but never calls Run(): the
 * tests turn the GTK loop themselves through Pump and PumpUntil, which also lets the delegate's
 * timer tick. Input comes from xdotool as a separate process, so clicks and keys take the way
 * through the X server. Results are read from the current screen, from the calls the fake
 * recorded, and from screenshots compared with an offscreen drawing.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperApp/BootstrapperAppDelegate.h"
#include "src/BootstrapperApp/BootstrapperView.h"
#include "src/BootstrapperApp/MacApp.h"
#include "src/BootstrapperApp/testsupport/VirtualDisplay.h"
#include "src/BootstrapperApp/testsupport/WindowOnServer.h"
#include "src/BootstrapperGui/testsupport/ControllerTestbed.h"
#include "src/ui/Button.h"
#include "src/ui/Label.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Progress.h"
#include "src/ui/Selectable.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using testing::FakeBootstrap;

// One X server and one GTK connection for the whole binary.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // No session bus here: settings stay in memory, and no accessibility bus is looked for.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The server has to run before gtk_init_check, which opens the connection to it.
    display_ = std::make_unique<testing::VirtualDisplay>();
    ASSERT_TRUE(display_->Running()) << display_->Error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no connection to " << display_->Name();
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<testing::VirtualDisplay> display_;
};

// Registered while globals are initialised, hence before the tests run; GoogleTest takes ownership
// of the environment and deletes it.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Upper bound for one wait or one xdotool run; a condition that holds earlier ends the wait at
// once.
constexpr int kLimitSeconds = 20;

// The file chooser dialog on screen, if any.
GtkWindow* MappedFileChooser() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !found; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      found = GTK_WINDOW(it->data);
  // The list belongs to the caller, the windows in it do not, so only the list is freed.
  g_list_free(windows);
  return found;
}

// The first text entry shown inside a widget: the chooser's location entry.
GtkEntry* VisibleEntry(GtkWidget* widget) {
  // Depth-first search; a hidden branch is skipped whole, because the chooser may hold entries
  // that are not on show.
  if (!gtk_widget_get_visible(widget) || !gtk_widget_get_child_visible(widget)) return nullptr;
  if (GTK_IS_ENTRY(widget) && gtk_widget_get_mapped(widget)) return GTK_ENTRY(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkEntry* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = VisibleEntry(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// Each test starts with the delegate launched and the bootstrap screen mapped at its final width.
// The delegate's controller and the test share one fake, which records the calls made to it.
class BootstrapperAppTest : public qha::analytics::testing::AnalyticsTestbed {
 protected:
  void SetUp() override {
    // The base goes first: it loads the settings that the next lines adjust, and the private
    // preferences folder must be in place before the delegate starts.
    AnalyticsTestbed::SetUp();
    ui::testing::ShippedBundle::Use();
    Settings::Instance().resourceMap = {{"logo", "logo_quillhaven.png"}, {"background", "background_setup.png"}};
    Settings::Instance().hasInterstitial = false;
    LocalizedStrings::SetLocale("enUS");
    // The factory reads fake_ when it is called, not when it is made.
    delegate_ = std::make_unique<BootstrapperAppDelegate>([this](GuiController&) { return fake_; });
    delegate_->AwakeFromNib();
    delegate_->ApplicationDidFinishLaunching();
    // Mapping and sizing are answered by the X server in its own time; without this wait a test
    // could compute click positions from an unfinished layout.
    ASSERT_TRUE(PumpUntil([this] {
      return App().CurrentScreenName() == "bootstrap" && Mapped() &&
             gtk_widget_get_allocated_width(delegate_->View()->Widget()) == 600;
    }));
  }
  void TearDown() override {
    // The delegate goes while the testbed still stands, and the events its window leaves behind
    // are handled before the next test.
    delegate_.reset();
    Pump();
    LocalizedStrings::SetLocale("enUS");
    AnalyticsTestbed::TearDown();
  }

  MacApp& App() { return *delegate_->App(); }
  GtkWindow* Window() { return GTK_WINDOW(delegate_->Window()); }
  bool Mapped() { return gtk_widget_get_mapped(delegate_->Window()); }

  // Handles what is pending and returns without blocking.
  static void Pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitSeconds);
    // The condition is checked before any event is handled: if it already holds, nothing is
    // pumped, which is why some tests call Pump() as well.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump();
      // Short enough to keep the window responsive, and it spares the processor while the X server
      // works.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The root-window position of a point of an element, in view coordinates.
  std::pair<int, int> OnScreen(float x, float y) {
    // View coordinates have their origin at the bottom left, root-window coordinates at the top
    // left, so y is flipped: in a view 400 high, y = 390 lies 10 pixels below the view's top edge.
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(delegate_->View()->Widget()), &ox, &oy);
    const int height = gtk_widget_get_allocated_height(delegate_->View()->Widget());
    return {ox + static_cast<int>(x), oy + height - static_cast<int>(y)};
  }
  std::pair<int, int> CentreOf(const std::string& id) {
    // Bounds are taken from the current screen at the time of the call, so the screen must have
    // changed before its elements are aimed at.
    ui::Layer* layer = App().CurrentScreen()->FindLayer(id);
    if (!layer) throw std::runtime_error("no element " + id);
    return OnScreen(layer->bounds.x + layer->bounds.width / 2, layer->bounds.y + layer->bounds.height / 2);
  }

  // Runs xdotool with the arguments while the window keeps working.
  int XdoTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    // Pump is passed as the work to do while waiting: the window shares this thread and could not
    // react to the input otherwise.
    return testing::WaitProgram(testing::StartProgram(arguments, kLimitSeconds), &Pump, kLimitSeconds);
  }
  int Click(const std::string& id) {
    const auto [x, y] = CentreOf(id);
    // With --sync xdotool waits for the pointer to arrive before it clicks.
    return XdoTool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  }
  bool Saw(const std::string& call) {
    const auto calls = fake_->Calls();
    // Compares the whole recorded text, arguments included, as in "SetInstallOption 0".
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // What the X server shows of the window, as PNG in the build folder; and how
  // many of its pixels differ from the screen drawn offscreen.
  double Screenshot(const std::string& name) {
    GtkWidget* view = delegate_->View()->Widget();
    // Drawn now rather than on the next tick.
    const int draws = delegate_->View()->DrawCount();
    // The counter was read before the redraw was asked for, so a higher count means that a newer
    // drawing has taken place.
    gtk_widget_queue_draw(view);
    PumpUntil([&] { return delegate_->View()->DrawCount() > draws; });
    // Waits until the server has processed the drawing requests; the picture below is read back
    // from the server.
    gdk_display_sync(gdk_display_get_default());
    const int w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
    // Taken from the root window, so it shows what is really on screen, including anything that
    // covers the window.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox, oy, w, h);
    // Counts as wholly different, so that a missing picture fails the comparison.
    if (!shot) return 1.0;
    const fs::path folder = fs::path(QH_BINARY_DIR) / "window-screenshots";
    fs::create_directories(folder);
    gdk_pixbuf_save(shot, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr);

    ui::OffscreenCanvas canvas(w, h);
    ui::testing::Render(*App().CurrentScreen(), canvas);
    size_t differing = 0;
    // Rows may be padded, so a row starts at y * stride and not at y * w * channels.
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        const ui::OffscreenCanvas::Pixel drawn = canvas.At(x, y);
        const int dr = std::abs(int(p[0]) - int(drawn.red));
        const int dg = std::abs(int(p[1]) - int(drawn.green));
        const int db = std::abs(int(p[2]) - int(drawn.blue));
        // A pixel differs when one channel is off by more than 24 of 255, which leaves room for
        // small rendering differences. At 600 by 400 the usual limit of 0.02 allows fewer than
        // 4800 such pixels.
        if (std::max({dr, dg, db}) > 24) ++differing;
      }
    g_object_unref(shot);
    return static_cast<double>(differing) / (w * h);
  }

  // Shared with the controller: the fake is destroyed only when both have let go of it.
  std::shared_ptr<FakeBootstrap> fake_ = std::make_shared<FakeBootstrap>();
  std::unique_ptr<BootstrapperAppDelegate> delegate_;
};

TEST_F(BootstrapperAppTest, TheWindowIsBorderlessSizedToTheScreenAndDrawsIt) {
  EXPECT_TRUE(Saw("Start"));
  EXPECT_FALSE(gtk_window_get_decorated(Window()));
  EXPECT_EQ(std::string(gtk_window_get_title(Window())), LocalizedStrings::Translate("WindowTitle_Setup"));
  EXPECT_EQ(gtk_widget_get_allocated_width(delegate_->View()->Widget()), 600);
  EXPECT_EQ(gtk_widget_get_allocated_height(delegate_->View()->Widget()), 400);
  EXPECT_LT(Screenshot("bootstrap"), 0.02);
  // The buttons and links, last first, report the pointer.
  EXPECT_EQ(delegate_->View()->TrackingAreas().size(), 2u);  // the two window buttons
}

TEST_F(BootstrapperAppTest, ALanguageIsChosenAndConfirmedWithTheMouse) {
  // The request takes effect on a later turn, hence the wait for the screen's name.
  App().RequestUIState(UISTATE_RUNNING_LANGUAGE);
  ASSERT_TRUE(PumpUntil([this] { return App().CurrentScreenName() == "language"; }));
  EXPECT_LT(Screenshot("language"), 0.02);
  ASSERT_EQ(Click("deDE"), 0);
  // The click alone switches the locale and the texts; the continue button then passes the choice
  // to the bootstrap object.
  ASSERT_TRUE(PumpUntil([] { return LocalizedStrings::GetCurrentLocale() == "deDE"; }));
  EXPECT_EQ(std::string(gtk_window_get_title(Window())), LocalizedStrings::Translate("WindowTitle_Setup"));
  EXPECT_LT(Screenshot("language-deDE"), 0.02);
  ASSERT_EQ(Click("language_continue"), 0);
  ASSERT_TRUE(PumpUntil([this] { return Saw("ApplyLanguageSelection deDE"); }));
  EXPECT_EQ(App().CurrentScreenName(), "bootstrap");
  std::string saved;
  ReadPreference("Launcher", "Locale", saved);
  EXPECT_EQ(saved, "deDE");
}

TEST_F(BootstrapperAppTest, TheInstallFormIsAnsweredWithMouseAndReturn) {
  InstallFormInfo form;
  form.parentFolder = "/tmp";
  form.installFolder = "/tmp/Quillhaven";
  form.folderName = "Quillhaven";
  form.requiredSpace = 1000000;
  // The form is captured by value because the task runs later, from the loop.
  App().PostTask([this, form] { App().DisplayInterstitial(form); });
  ASSERT_TRUE(PumpUntil([this] { return App().CurrentScreenName() == "splash"; }));
  EXPECT_LT(Screenshot("splash"), 0.02);
  auto* shortcut = App().CurrentScreen()->Find<ui::Selectable>("qhav_shortcut_checkbox");
  // Selected from the start, so the click below has to clear it.
  ASSERT_TRUE(shortcut && shortcut->selected);
  ASSERT_EQ(Click("qhav_shortcut_checkbox"), 0);
  ASSERT_TRUE(PumpUntil([&] { return !shortcut->selected; }));
  // Another key is not the default key; Return is.
  ASSERT_EQ(XdoTool({"key", "--clearmodifiers", "space"}), 0);
  // Gives a key event still under way the chance to arrive; the check for a call that must not
  // happen would pass too early otherwise.
  Pump();
  EXPECT_FALSE(Saw("ConfirmInstallForm"));
  ASSERT_EQ(XdoTool({"key", "Return"}), 0);
  ASSERT_TRUE(PumpUntil([this] { return Saw("ConfirmInstallForm"); }));
  // 0 matches the checkbox that was cleared above.
  EXPECT_TRUE(Saw("SetInstallOption 0"));
}

TEST_F(BootstrapperAppTest, TheFolderChooserReturnsThePickedFolderWithTheFolderName) {
  char pattern[] = "/tmp/qh_chooser.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  // A scope guard: its deleter removes the tree on every way out, also when an ASSERT returns
  // early. It points at root, which is declared before it and so outlives it.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removeRoot(&root, [](const std::string* r) {
    std::error_code ignored;
    fs::remove_all(*r, ignored);
  });
  ::mkdir((root + "/picked").c_str(), 0700);
  InstallFormInfo form;
  form.parentFolder = root;
  form.installFolder = root + "/Quillhaven";
  form.folderName = "Quillhaven";
  App().PostTask([this, form] { App().DisplayInterstitial(form); });
  ASSERT_TRUE(PumpUntil([this] { return App().CurrentScreenName() == "splash"; }));
  // A chooser nobody answers is cancelled, so that the test fails instead of hanging.
  const guint guard = g_timeout_add_seconds(
      kLimitSeconds,
      [](gpointer) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it; it = it->next)
          if (GTK_IS_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  // The chooser runs its own loop inside the click, so the keys are sent from
  // there. Each key run waits for the state the previous one should have made
  // (location entry shown, entry holding the path), and a run
  // whose effect does not show up is sent again: a loaded machine drops keys
  // sent to a window that is not ready, and no pause is long enough for that.
  struct Typist {
    // The normal way: kOpenEntry waits for the location entry, kType focuses and empties it and
    // sends the path, kConfirm waits until the entry holds exactly that path and sends Return,
    // kDone stops.
    std::string path;
    enum Step { kOpenEntry, kType, kConfirm, kDone } step = kOpenEntry;
    // Positive while an xdotool run is under way; no step is taken until it has ended.
    pid_t pid = -1;
    bool failed = false;
    // Ticks of 20 ms without a run, and ticks of the present run; both start again when a run
    // ends.
    int idleTicks = 0;
    int runTicks = 0;
  } typist{root + "/picked/"};
  // The timer fires inside the chooser's own loop, where the test body cannot act.
  const guint watcher = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Typist*>(data);
        GtkWindow* dialog = MappedFileChooser();
        if (!dialog || t->step == Typist::kDone) return G_SOURCE_CONTINUE;
        if (t->pid > 0) {
          int status = 0;
          // WNOHANG makes waitpid return 0 while the child runs, so the tick does not block the
          // loop it is called from.
          if (::waitpid(t->pid, &status, WNOHANG) != t->pid) {
            // A key run that hangs on a busy server is stopped and its step taken again.
            if (++t->runTicks < 150) return G_SOURCE_CONTINUE;
            ::kill(t->pid, SIGKILL);
            ::waitpid(t->pid, nullptr, 0);
            if (t->step == Typist::kDone) t->step = Typist::kConfirm;
          } else {
            // Sticks once set: a later success does not hide a run that failed.
            t->failed = t->failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
          }
          t->pid = -1;
          t->runTicks = 0;
          t->idleTicks = 0;
        }
        const bool retry = ++t->idleTicks > 150;  // about 3 s without the expected effect
        if (retry) t->idleTicks = 0;
        // Looked up again on each tick, since the chooser shows and hides the entry as it changes
        // mode.
        GtkEntry* entry = VisibleEntry(GTK_WIDGET(dialog));
        auto run = [t](std::vector<std::string> arguments) {
          // Only starts the program; the following ticks collect its end.
          t->pid = testing::StartProgram(arguments, kLimitSeconds);
        };
        switch (t->step) {
          case Typist::kOpenEntry:
            if (entry) {
              t->step = Typist::kType;
            } else if (t->idleTicks == 25 || retry) {  // a first try once the dialog has settled
              // Ctrl+L opens the chooser's location entry. 25 ticks of 20 ms put the first try at
              // about half a second.
              run({"xdotool", "key", "ctrl+l"});
            }
            break;
          case Typist::kType:
            if (!entry) {
              t->step = Typist::kOpenEntry;
            } else if (gtk_window_get_focus(dialog) != GTK_WIDGET(entry)) {
              // Typing waits for a later tick, when the focus is seen to be on the entry.
              gtk_widget_grab_focus(GTK_WIDGET(entry));
            } else {
              // Text from the chooser or from an earlier try would otherwise stand in front of the
              // path.
              gtk_editable_delete_text(GTK_EDITABLE(entry), 0, -1);
              run({"xdotool", "type", t->path});
              // Moves on when the typing starts; whether the text arrived is judged in kConfirm,
              // after the run has ended.
              t->step = Typist::kConfirm;
            }
            break;
          case Typist::kConfirm:
            if (entry && gtk_entry_get_text(entry) == t->path) {
              run({"xdotool", "key", "Return"});
              t->step = Typist::kDone;
            } else if (retry && entry) {
              // Typed keys that never arrived whole, or a completion that came in
              // between them: the path is put in place so that Return, the key
              // that matters here, is still the user's.
              std::fprintf(stderr, "chooser entry holds \"%s\"; setting the path\n", gtk_entry_get_text(entry));
              gtk_entry_set_text(entry, t->path.c_str());
              gtk_editable_set_position(GTK_EDITABLE(entry), -1);
            } else if (retry) {
              // The entry has been gone for the whole waiting time, so the work begins again with
              // opening it.
              t->step = Typist::kOpenEntry;
            }
            break;
          case Typist::kDone:
            break;
        }
        return G_SOURCE_CONTINUE;
      },
      &typist);
  const auto [x, y] = CentreOf("change_location_link");
  // The click opens the chooser from within Pump, so this call comes back only after the chooser
  // has closed.
  XdoTool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  // The timer holds a pointer to the local typist, so it must go before the function returns; both
  // timers are removed ahead of the ASSERT below, which may return early.
  g_source_remove(watcher);
  EXPECT_EQ(typist.step, Typist::kDone);
  EXPECT_FALSE(typist.failed);
  g_source_remove(guard);
  ASSERT_TRUE(PumpUntil([this] { return fake_->Calls().back().rfind("SetInstallFolder", 0) == 0; }));
  const auto calls = fake_->Calls();
  // The picked folder and the form's folder name are joined with a single slash, although the
  // typed path ended in one.
  EXPECT_EQ(calls.back(), "SetInstallFolder " + root + "/picked/Quillhaven");
}

TEST_F(BootstrapperAppTest, TheExitButtonAsksToQuitAndTheWindowEndsOnceTheWorkerStops) {
  // Lets the fake's worker end when asked, so the quit is granted without the worker being given
  // up.
  fake_->stopWhenAsked = true;
  App().SetError("CRVQHTBTS00000BB9", "The disk is full.", false);
  ASSERT_TRUE(PumpUntil([this] { return App().CurrentScreenName() == "error"; }));
  Pump();
  auto* link = App().CurrentScreen()->Find<ui::Link>("error_link");
  ASSERT_TRUE(link);
  // The link shows the translated label and the code; its address carries the locale and the code.
  EXPECT_EQ(link->text, LocalizedStrings::Translate("Error_Link_Label") + ": CRVQHTBTS00000BB9");
  EXPECT_NE(link->url.find("/App/enUS/setup/error/CRVQHTBTS00000BB9"), std::string::npos) << link->url;
  EXPECT_EQ(App().CurrentScreen()->Find<ui::Label>("error_text")->text, "The disk is full.");
  EXPECT_LT(Screenshot("error"), 0.02);
  ASSERT_EQ(Click("exit_button"), 0);
  // Terminate() is granted once the worker's thread is no longer alive, which takes some ticks
  // after the click.
  ASSERT_TRUE(PumpUntil([this] { return delegate_->Terminated(); }));
  EXPECT_TRUE(App().IsQuitRequested());
  EXPECT_TRUE(Saw("CancelAll"));
  EXPECT_TRUE(Saw("RequestExit"));
}

// Closing takes effect at once: the window is off the screen before the
// run's objects go (their goodbye to the Agent may wait on it), and before a
// first copy waits for the copy it respawned.
TEST_F(BootstrapperAppTest, TheWindowGoesBeforeTheRunIsTornDown) {
  fake_->stopWhenAsked = true;
  // Stays valid to the end of the test: ApplicationWillTerminate hides the window, and only the
  // delegate's destructor destroys it.
  GtkWidget* window = delegate_->Window();
  ASSERT_TRUE(testing::ViewableToOtherClients(window));
  std::optional<bool> viewableAtTeardown;
  // Records at the moment the fake is destroyed whether another client could still see the window.
  fake_->onDestroy = [&] { viewableAtTeardown = testing::ViewableToOtherClients(window); };
  // Gives up the test's own reference, so that the controller holds the last one and its end
  // destroys the fake.
  fake_.reset();
  App().SetError("CRVQHTBTS00000BB9", "The disk is full.", false);
  ASSERT_TRUE(PumpUntil([this] { return App().CurrentScreenName() == "error"; }));
  Pump();
  ASSERT_EQ(Click("exit_button"), 0);
  ASSERT_TRUE(PumpUntil([this] { return delegate_->Terminated(); }));
  // Run() would call this after the main loop; the test turns the loop itself and has to make the
  // call.
  delegate_->ApplicationWillTerminate();
  ASSERT_TRUE(viewableAtTeardown.has_value()) << "the run was not torn down";
  EXPECT_FALSE(*viewableAtTeardown);
}

// A new window is first shown at the size of its screen, never at the window
// system's default that the first screen then grows (a respawned copy's
// window would flash up as a small square).
TEST_F(BootstrapperAppTest, TheWindowIsFirstShownAtItsScreensSize) {
  // The window from SetUp is already mapped, so a new one is needed to watch a first showing.
  delegate_.reset();
  Pump();
  // Static because the hook is a plain function pointer and cannot capture; cleared in case the
  // test is repeated in one process.
  static std::vector<std::pair<int, int>> mapped;
  mapped.clear();
  const guint signal = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
  // An emission hook sees the signal on every widget, so it can be set before the window exists.
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
        GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
        if (GTK_IS_WINDOW(widget)) {
          int width = 0, height = 0;
          gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
          mapped.emplace_back(width, height);
        }
        // TRUE keeps the hook installed for further windows.
        return TRUE;
      },
      nullptr, nullptr);
  delegate_ = std::make_unique<BootstrapperAppDelegate>([this](GuiController&) { return fake_; });
  delegate_->AwakeFromNib();
  delegate_->ApplicationDidFinishLaunching();
  const bool shown = PumpUntil([this] { return App().CurrentScreenName() == "bootstrap" && Mapped(); });
  // Removed ahead of the assertions, so that a failing one does not leave the hook behind for
  // other tests.
  g_signal_remove_emission_hook(signal, hook);
  ASSERT_TRUE(shown);
  ASSERT_FALSE(mapped.empty());
  // Only the first mapping counts; a later one at the right size would not make up for a flash.
  EXPECT_EQ(mapped.front(), std::make_pair(600, 400));
}

TEST_F(BootstrapperAppTest, QuittingDuringTheInstallWaitsForTheWorkerNotForever) {
  App().RequestUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
  App().SetProgress(ZONE_INSTALLCLIENT_WEB, 0.5f);
  ASSERT_TRUE(PumpUntil([this] { return App().CurrentScreenName() == "install"; }));
  Pump();
  EXPECT_LT(Screenshot("install"), 0.02);
  // The menu's quit: refused while the worker runs, which is asked to stop.
  delegate_->Terminate();
  // The worker's thread is alive, so ApplicationShouldTerminate passed the request on as
  // RequestQuit and returned false.
  EXPECT_FALSE(delegate_->Terminated());
  EXPECT_TRUE(App().IsQuitRequested());
  ASSERT_TRUE(PumpUntil([this] { return App().CurrentUIState() == UISTATE_SHUTDOWN; }));
  // This worker never stops; the window closes without it, within the limit.
  ASSERT_TRUE(PumpUntil([this] { return delegate_->Terminated(); }));
  // Giving up the worker is the other condition under which the delegate ends, here with the
  // thread still alive.
  EXPECT_TRUE(App().IsWorkerAbandoned());
}

TEST_F(BootstrapperAppTest, DraggingTheTopStripMovesTheWindowButNotAboveTheVisibleArea) {
  int x0 = 0, y0 = 0;
  gtk_window_get_position(Window(), &x0, &y0);
  // Leaves room above the window, so that the first move, 60 pixels up, does not reach the top
  // yet.
  ASSERT_GT(y0, 100);
  const auto [px, py] = OnScreen(300, 390);  // in the frame's drag box at the top
  // One run holds the whole drag: press, a first move by 100 left and 60 up, a second to 120 left
  // and as far up as the screen allows, release. The target row is held at 0 because the root
  // window has none above it.
  ASSERT_EQ(XdoTool({"mousemove", "--sync", std::to_string(px), std::to_string(py), "mousedown", "1", "mousemove",
                     "--sync", std::to_string(px - 100), std::to_string(py - 60), "mousemove", "--sync",
                     std::to_string(px - 120), std::to_string(std::max(0, py - 1000)), "mouseup", "1"}),
            0);
  int x = 0, y = 0;
  ASSERT_TRUE(PumpUntil([&] {
    gtk_window_get_position(Window(), &x, &y);
    // x is not limited here, so it reaches x0 - 120 only when the last move has been handled; y
    // alone could not tell that.
    return x == x0 - 120;
  }));
  GdkRectangle visible{};
  gdk_monitor_get_workarea(
      gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(delegate_->Window())),
      &visible);
  EXPECT_EQ(y, visible.y);  // stopped at the top, not above it
}

TEST_F(BootstrapperAppTest, ALargerScreenGrowsTheWindowAroundItsCentreASmallerOneKeepsItsBottomLeft) {
  // A reference into the live screen: the test changes the size that ResizeWindow then works from.
  ui::Rect& root = App().CurrentScreen()->Layers().front()->bounds;
  struct Case {
    int width, height;
    // Works out the new left and top edges from the window's place and size before the change.
    std::function<std::pair<int, int>(int x, int top, int oldWidth, int oldHeight)> expected;
  } cases[] = {
      {700, 500,
       [](int x, int top, int w, int h) {
         // From 600 by 400 to 700 by 500 the window moves 50 left and 50 up, which keeps its
         // centre.
         return std::pair{x - (700 - w) / 2, top - (500 - h) / 2};
       }},
      {500, 300,
       [](int x, int top, int, int h) {
         // From 700 by 500 to 500 by 300 the top moves down by 200 and the left edge stays, which
         // keeps the bottom-left corner.
         return std::pair{x, top + (h - 300)};
       }},
      // Taller than the screen: the top stays on the visible area.
      {500, 2000,
       [](int x, int, int, int) {
         return std::pair{x, 0};
       }},
  };
  // The order matters: each case starts from the size the previous one left.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.height);
    int x = 0, top = 0, w = 0, h = 0;
    gtk_window_get_position(Window(), &x, &top);
    gtk_window_get_size(Window(), &w, &h);
    const auto [ex, etop] = k.expected(x, top, w, h);
    root.width = k.width;
    root.height = k.height;
    App().ResizeWindow();
    // The server applies the size later, so the position is read only once the new size is in
    // force.
    EXPECT_TRUE(PumpUntil([&] {
      int nw = 0, nh = 0;
      gtk_window_get_size(Window(), &nw, &nh);
      return nw == k.width && nh == k.height;
    }));
    int nx = 0, ntop = 0;
    gtk_window_get_position(Window(), &nx, &ntop);
    EXPECT_EQ(nx, ex);
    EXPECT_EQ(ntop, etop);
  }
}

TEST_F(BootstrapperAppTest, TheBootstrapStatusCarriesUpToThreeDots) {
  App().SetProgress(ZONE_REPLACESETUP, 0.5f);
  Pump();
  ASSERT_TRUE(PumpUntil([this] {
    const auto* text = App().CurrentScreen()->Find<ui::Label>("bootstrap_text");
    // rfind from position 0 tests for a prefix, as the number of dots varies from tick to tick.
    return text->text.rfind(LocalizedStrings::Translate("Downloading_Setup"), 0) == 0;
  }));
  const std::string status = LocalizedStrings::Translate("Downloading_Setup");
  const std::string text = App().CurrentScreen()->Find<ui::Label>("bootstrap_text")->text;
  const std::string dots = text.substr(status.size());
  EXPECT_LE(dots.size(), 3u);
  // A string of the same length made of dots alone: equal only if nothing else follows the status;
  // no dots at all passes too.
  EXPECT_EQ(dots, std::string(dots.size(), '.'));
  // Half of this zone stands at 0.15 of the whole bar.
  EXPECT_NEAR(App().CurrentScreen()->Find<ui::Progress>("bootstrap_progress")->value, 0.15, 1e-6);
}

TEST_F(BootstrapperAppTest, KeysWithoutAScreenAreSwallowedAndOthersPassOn) {
  BootstrapperView& view = *delegate_->View();
  // False lets GTK go on with the key, true ends its handling.
  EXPECT_FALSE(view.KeyDown(GDK_KEY_a));
  EXPECT_TRUE(view.KeyDown(GDK_KEY_Return));  // bootstrap screen: nothing to confirm
  // Detaches the controller without destroying it; the delegate still owns it.
  view.InitGui(nullptr);
  EXPECT_TRUE(view.KeyDown(GDK_KEY_a));
  // Put back because the delegate's timer goes on drawing this view until teardown.
  view.InitGui(&App());
}

}  // namespace
}  // namespace Bootstrapper
