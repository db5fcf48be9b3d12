/*
 * Carries out the controller's window operations with GTK, on the window and view that the
 * delegate hands out. Both are fetched anew for each operation, and most operations do nothing
 * while they are absent. Texts, progress and error details come from the controller base class and
 * are written into the elements of the current screen. The folder chooser and the alert block in a
 * nested main loop until the user answers.
 */
#include "src/BootstrapperApp/MacApp.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/string/Path.h"
#include "base/time/Time.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/BootstrapperApp/BootstrapperAppDelegate.h"
#include "src/BootstrapperApp/BootstrapperView.h"
#include "src/BootstrapperGui/ScreenText.h"
#include "src/ui/Label.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/Progress.h"

namespace Bootstrapper {

MacApp::MacApp(BootstrapperAppDelegate* delegate, const BootstrapFactory& makeBootstrap)
    : GuiController(makeBootstrap), delegate_(delegate) {}

std::shared_ptr<MacApp> MakeMacApp(BootstrapperAppDelegate* delegate, const BootstrapFactory& makeBootstrap) {
  return std::make_shared<MacApp>(delegate, makeBootstrap);
}

std::string MacApp::GetWindowTitle() const {
  return ResolveText(IsSetupMode() ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
}

// Fits the window and its tracking areas to the current screen, whose first layer sets the size.
// Without a view or a screen nothing changes.
void MacApp::ResizeWindow() {
  BootstrapperView* view = delegate_->View();
  ui::Screen* screen = CurrentScreen();
  if (!view || !screen) return;
  std::vector<ui::Rect> areas;
  const auto& layers = screen->Layers();
  // Goes from the last layer to the first, the order SetTrackingAreas expects.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it)
    if ((*it)->WantsTracking()) areas.push_back((*it)->bounds);
  view->SetTrackingAreas(std::move(areas));

  GtkWindow* window = GTK_WINDOW(delegate_->Window());
  if (window && !layers.empty()) {
    const int w = static_cast<int>(layers.front()->bounds.width);
    const int h = static_cast<int>(layers.front()->bounds.height);
    // The size request is a minimum for the window, so it has to change before the resize or a
    // smaller screen could not shrink it.
    gtk_widget_set_size_request(view->Widget(), w, h);
    int x = 0, top = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &top);
    gtk_window_get_size(window, &width, &height);
    GdkRectangle area{0, 0, 0, 0};
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default()))
      gdk_monitor_get_workarea(monitor, &area);
    else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0))
      gdk_monitor_get_workarea(first, &area);
    // The window system places the top edge; keeping the bottom edge where it
    // was is what a bottom-left origin does.
    int newTop = top + (height - h);
    // A taller screen grows equally up and down instead: from 300 to 400 with the top at 200, the
    // new top is 150, but not above the work area.
    if (h > height) newTop = std::max(top - (h - height) / 2, area.y);
    // Extra width is shared between both sides; a narrower window keeps its left edge.
    if (w > width) x -= (w - width) / 2;
    gtk_window_resize(window, w, h);
    gtk_window_move(window, x, newTop);
    gtk_widget_queue_draw(view->Widget());
    gtk_window_present(window);
  }
}

// path gives the folder to start in and receives the picked folder combined with folderName. It
// changes only when the result is true; a cancel, or a combination that fails, leaves it as it
// was.
bool MacApp::ChooseFolder(std::string& path, const std::string& folderName) {
  GtkWindow* parent = GTK_WINDOW(delegate_->Window());
  GtkWidget* dialog = gtk_file_chooser_dialog_new(LocalizedStrings::Translate("WindowTitle_Choose_Folder").c_str(),
                                                  parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!path.empty()) gtk_file_chooser_set_current_folder(chooser, path.c_str());
  bool picked = false;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Only a place on the file system counts; anything else is a cancel.
    if (gchar* folder = gtk_file_chooser_get_filename(chooser)) {
      char combined[1025];
      if (Corvanta::Path::Combine(combined, sizeof combined, folder, folderName.c_str())) {
        path = combined;
        picked = true;
      }
      // The chooser hands over a newly allocated string that the caller must free.
      g_free(folder);
    }
  }
  gtk_widget_destroy(dialog);
  return picked;
}

void MacApp::UpdateBootstrapScreen() {
  ui::Screen* screen = CurrentScreen();
  if (!screen) return;
  // The dots advance every half second and start over after two seconds: tick 1700 gives 3 dots,
  // tick 2000 gives none.
  const uint32_t dots = (Corvanta::Time::GetTickMs() / 500) % 4;
  SetLabelText(screen, "bootstrap_text", StatusText() + std::string(dots, '.'));
  if (auto* bar = screen->Find<ui::Progress>("bootstrap_progress")) bar->value = Progress();
}

void MacApp::ShowError() {
  ui::Screen* screen = CurrentScreen();
  const std::string code = ErrorCodeText();
  // Skips a code that was already shown. Without a screen the code is not recorded, so a later
  // call can still show it.
  if (!screen || code == lastErrorCode_) return;
  const std::string label = LocalizedStrings::Translate("Error_Link_Label");
  if (auto* link = screen->Find<ui::Link>("error_link")) {
    SetLabelText(link, label + ": " + code);
    link->urlKey.clear();
    // The help page follows the bootstrap's locale, or the current one while there is no
    // bootstrap.
    const std::string locale = GetBootstrap() ? GetBootstrap()->GetLocale() : LocalizedStrings::GetCurrentLocale();
    link->url = BuildErrorHelpUrl(locale, code);
  }
  SetLabelText(screen, "error_text", ErrorMessage());
  lastErrorCode_ = code;
}

void MacApp::RefreshWindow() {
  // The view is redrawn on every tick of the timer.
}

// Hides the main window, then waits for the user to dismiss a warning titled like it. The window
// is not shown again here.
void MacApp::ShowAlert() {
  GtkWidget* window = delegate_->Window();
  if (window) gtk_widget_hide(window);
  GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                            GetWindowTitle().c_str());
  // Passed as an argument rather than as the format, so a percent sign in the message is shown as
  // it is.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", ErrorMessage().c_str());
  gtk_window_set_title(GTK_WINDOW(alert), GetWindowTitle().c_str());
  gtk_dialog_run(GTK_DIALOG(alert));
  gtk_widget_destroy(alert);
}

void MacApp::Terminate() { delegate_->Terminate(); }

void MacApp::UpdateWindowTitle() {
  if (GtkWidget* window = delegate_->Window()) gtk_window_set_title(GTK_WINDOW(window), GetWindowTitle().c_str());
}

// The idle callback runs once and holds a bare delegate pointer, so the delegate must still exist
// when the main loop gets to it.
void MacApp::CloseWindow() {
  // After the current event, like a close the user asked for.
  g_idle_add(
      [](gpointer delegate) -> gboolean {
        static_cast<BootstrapperAppDelegate*>(delegate)->WindowShouldClose();
        return G_SOURCE_REMOVE;
      },
      delegate_);
}

// The coordinates are ignored; the view works from the pointer's position on the display and the
// recorded press.
void MacApp::DragWindow(float, float) {
  if (BootstrapperView* view = delegate_->View()) view->DragWindow();
}

void MacApp::HideWindow() {
  GtkWidget* window = delegate_->Window();
  if (!window) return;
  gtk_widget_hide(window);
  // Gone from the screen now, not when this process next talks to the display.
  gdk_display_flush(gtk_widget_get_display(window));
}

void MacApp::ToggleMinimize() {
  GtkWidget* window = delegate_->Window();
  if (!window) return;
  GdkWindow* native = gtk_widget_get_window(window);
  // The state is read from the window system, so a minimize made outside the program counts too. A
  // window not yet realized has no native window and is taken as not minimized.
  const bool minimized = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
  if (minimized)
    gtk_window_deiconify(GTK_WINDOW(window));
  else
    gtk_window_iconify(GTK_WINDOW(window));
}

}  // namespace Bootstrapper
