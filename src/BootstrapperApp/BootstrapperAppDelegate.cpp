#include "src/BootstrapperApp/BootstrapperAppDelegate.h"

#include "base/log/qhav/Message.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/BootstrapperApp/BootstrapperView.h"
#include "src/BootstrapperApp/MacApp.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/Screen.h"

namespace Bootstrapper {
namespace {

// The application menu, found by its keys; shown on a right click, since the
// window has no title bar to carry one.
constexpr const char* kMenuKeys[] = {"Menu_About", "Menu_Hide", "Menu_HideOthers", "Menu_ShowAll", "Menu_Quit"};

GtkWidget* MakeCustomWindow() {
  // Borderless whatever is asked for, transparent where the screen draws
  // nothing, with the shadow the window system gives a toplevel.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_opacity(window, 1.0);
  return window;
}

}  // namespace

BootstrapperAppDelegate::BootstrapperAppDelegate(BootstrapFactory makeBootstrap)
    : makeBootstrap_(std::move(makeBootstrap)) {}

BootstrapperAppDelegate::~BootstrapperAppDelegate() {
  if (timer_) g_source_remove(timer_);
  // A close scheduled for a later turn of the loop must not outlive us.
  while (g_source_remove_by_user_data(this)) {
  }
  macApp_.reset();
  if (view_ && window_) gtk_container_remove(GTK_CONTAINER(window_), view_->Widget());
  view_.reset();
  if (menu_) gtk_widget_destroy(menu_);
  if (window_) gtk_widget_destroy(window_);
}

void BootstrapperAppDelegate::AwakeFromNib() {
  ParseCommandLine();
  window_ = MakeCustomWindow();
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return !static_cast<BootstrapperAppDelegate*>(self)->WindowShouldClose();
                   }),
                   this);
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     auto* delegate = static_cast<BootstrapperAppDelegate*>(self);
                     return delegate->view_ && delegate->view_->KeyDown(event->keyval);
                   }),
                   this);

  macApp_.reset();
  macApp_ = MakeMacApp(this, makeBootstrap_);
  view_ = std::make_unique<BootstrapperView>();
  view_->InitGui(macApp_.get());
  gtk_container_add(GTK_CONTAINER(window_), view_->Widget());
  g_signal_connect(view_->Widget(), "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                     auto* delegate = static_cast<BootstrapperAppDelegate*>(self);
                     if (event->button != GDK_BUTTON_SECONDARY || !delegate->menu_) return FALSE;
                     gtk_menu_popup_at_pointer(GTK_MENU(delegate->menu_), reinterpret_cast<GdkEvent*>(event));
                     return TRUE;
                   }),
                   this);

  (void)ProductInfo::Instance();
  macApp_->Start();
  macApp_->UpdateWindowTitle();

  gtk_widget_grab_focus(view_->Widget());
  LocalizeMainMenu();
  // Shown at the size of the first screen: the window system's default size
  // would flash up as a small square until the first tick sizes the window.
  if (ui::Screen* first = macApp_->GetScreen("bootstrap"); first && !first->Layers().empty()) {
    const ui::Rect& bounds = first->Layers().front()->bounds;
    gtk_widget_set_size_request(view_->Widget(), static_cast<int>(bounds.width), static_cast<int>(bounds.height));
  }
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void BootstrapperAppDelegate::ApplicationDidFinishLaunching() {
  // A main-context timer keeps firing inside the modal loops of the folder
  // chooser and the alert, and while the window is being dragged.
  timer_ = g_timeout_add(
      kTickMs,
      [](gpointer self) -> gboolean {
        static_cast<BootstrapperAppDelegate*>(self)->Process();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void BootstrapperAppDelegate::Process() {
  if (!macApp_ || terminated_) return;
  if (view_) gtk_widget_queue_draw(view_->Widget());
  macApp_->Process();
}

bool BootstrapperAppDelegate::ApplicationShouldTerminate() {
  const auto& bootstrap = macApp_ ? macApp_->GetBootstrap() : nullptr;
  if (bootstrap && bootstrap->IsThreadAlive() && !macApp_->IsWorkerAbandoned()) {
    macApp_->RequestQuit();
    return false;
  }
  return true;
}

void BootstrapperAppDelegate::Terminate() {
  if (terminated_ || !ApplicationShouldTerminate()) return;
  terminated_ = true;
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

void BootstrapperAppDelegate::ApplicationWillTerminate() {
  endedWithError_ = macApp_ && !macApp_->ErrorCodeText().empty();
  // Off the screen now, not when the process ends: tearing the run down may
  // wait on the Agent, and a first copy then waits for the copy it started,
  // with no main loop left to redraw the window or answer its close box.
  if (window_) gtk_widget_hide(window_);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  view_->InitGui(nullptr);
  macApp_.reset();
}

bool BootstrapperAppDelegate::WindowShouldClose() {
  if (macApp_) macApp_->RequestQuit();
  return false;
}

void BootstrapperAppDelegate::LocalizeMainMenu() {
  if (!menu_) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const char* key : kMenuKeys) {
      GtkWidget* item = gtk_menu_item_new_with_label(key);
      gtk_widget_set_name(item, key);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    auto connect = [this](GtkWidget* item, void (*action)(GtkMenuItem*, gpointer)) {
      g_signal_connect(item, "activate", G_CALLBACK(action), this);
    };
    for (GList* it = items; it; it = it->next) {
      GtkWidget* item = GTK_WIDGET(it->data);
      const std::string key = gtk_widget_get_name(item);
      if (key == "Menu_Hide") {
        connect(
            item, +[](GtkMenuItem*, gpointer self) {
              gtk_window_iconify(GTK_WINDOW(static_cast<BootstrapperAppDelegate*>(self)->window_));
            });
      } else if (key == "Menu_Quit") {
        connect(
            item, +[](GtkMenuItem*, gpointer self) { static_cast<BootstrapperAppDelegate*>(self)->Terminate(); });
      } else if (key == "Menu_About") {
        connect(
            item, +[](GtkMenuItem*, gpointer self) {
              auto* delegate = static_cast<BootstrapperAppDelegate*>(self);
              GtkWidget* about =
                  gtk_message_dialog_new(GTK_WINDOW(delegate->window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                         GTK_BUTTONS_OK, "%s", delegate->macApp_->GetWindowTitle().c_str());
              gtk_dialog_run(GTK_DIALOG(about));
              gtk_widget_destroy(about);
            });
      } else {
        // One window and no others: hiding or showing the others has nothing to act on.
        gtk_widget_set_sensitive(item, FALSE);
      }
    }
    g_list_free(items);
  }
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* it = items; it; it = it->next) {
    GtkWidget* item = GTK_WIDGET(it->data);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), LocalizedStrings::Translate(gtk_widget_get_name(item)).c_str());
  }
  g_list_free(items);
}

void BootstrapperAppDelegate::Run() {
  if (!terminated_) gtk_main();
  ApplicationWillTerminate();
}

}  // namespace Bootstrapper
