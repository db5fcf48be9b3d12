/*
 * Bridges a GTK drawing area and the controller's current screen. The static callbacks turn GTK
 * events into view coordinates and pass them to the instance methods, which look up the screen
 * afresh on each event and do nothing while there is no controller or screen. A press leaves its
 * position in location_, which DragWindow later uses as the point where the window is held. Key
 * presses are not connected here, so the owner has to call KeyDown itself.
 */
#include "src/BootstrapperApp/BootstrapperView.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>

#include "src/BootstrapperGui/GuiController.h"
#include "src/ui/Layer.h"
#include "src/ui/Screen.h"

namespace Bootstrapper {

BootstrapperView::BootstrapperView() {
  area_ = gtk_drawing_area_new();
  // A new widget has a floating reference; sinking it makes this object an owner, whether or not a
  // container takes the widget too.
  g_object_ref_sink(area_);
  // A drawing area does not receive pointer events unless they are asked for.
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  gtk_widget_set_can_focus(area_, TRUE);
  g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(OnButtonRelease), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(OnCrossing), this);
  g_signal_connect(area_, "enter-notify-event", G_CALLBACK(OnCrossing), this);
}

BootstrapperView::~BootstrapperView() {
  // A container may keep the widget alive after this object is gone, so the callbacks holding this
  // pointer must go first.
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
}

// Flips y against the current height: in an area 400 high, a GTK y of 30 becomes 370.
BootstrapperView::Point BootstrapperView::ToView(double x, double y) const {
  const int height = gtk_widget_get_allocated_height(area_);
  return {static_cast<float>(x), static_cast<float>(height - y)};
}

void BootstrapperView::SetTrackingAreas(std::vector<ui::Rect> areas) {
  tracking_ = std::move(areas);
  // Every new area starts as not entered, so a pointer already inside one is reported as entering
  // on the next move. Areas that are replaced get no leave call.
  inside_.assign(tracking_.size(), false);
}

void BootstrapperView::Draw(cairo_t* cairo) {
  if (!gui_ || !gui_->CurrentScreen()) return;
  if (firstDraw_) {
    firstDraw_ = false;
    cairo_save(cairo);
    // SOURCE replaces the pixels, alpha included; with the default operator, painting a fully
    // transparent colour would change nothing.
    cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cairo, 0, 0, 0, 0);
    cairo_paint(cairo);
    cairo_restore(cairo);
  }
  ui::GraphicsContext context(cairo, gtk_widget_get_allocated_height(area_));
  gui_->CurrentScreen()->Draw(context);
  ++draws_;
}

void BootstrapperView::MouseDown(Point location) {
  location_ = location;
  if (gui_ && gui_->CurrentScreen()) gui_->CurrentScreen()->OnMouseDown(location.x, location.y);
}

void BootstrapperView::MouseUp(Point location) {
  location_ = location;
  if (gui_ && gui_->CurrentScreen()) gui_->CurrentScreen()->OnMouseUp(location.x, location.y);
}

void BootstrapperView::MouseDragged(Point location) {
  // location_ stays at the press point. If it followed the pointer, DragWindow would compute the
  // window's present position and the window would not move.
  if (gui_ && gui_->CurrentScreen()) gui_->CurrentScreen()->OnMouseDrag(location.x, location.y);
}

// The tracking areas: entering or leaving one is passed on as such.
void BootstrapperView::MouseMoved(Point location) {
  if (!gui_ || !gui_->CurrentScreen()) return;
  ui::Screen* screen = gui_->CurrentScreen();
  for (size_t i = 0; i < tracking_.size(); ++i) {
    const bool inside = ui::Contains(tracking_[i], location.x, location.y);
    // Only a change of state is reported, so moving about within an area makes no further calls.
    if (inside == inside_[i]) continue;
    inside_[i] = inside;
    if (inside)
      screen->OnMouseEnter(location.x, location.y);
    else
      screen->OnMouseLeave(location.x, location.y);
  }
}

bool BootstrapperView::KeyDown(guint keyval) {
  if (!gui_ || !gui_->CurrentScreen()) return true;  // swallowed
  if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter) {
    gui_->OnDefaultKey();
    return true;
  }
  // Left unhandled, so the caller can pass the key on.
  return false;
}

// Places the window so that the pressed point stays under the pointer. With a height of 400, a
// press at (50, 380) lies 20 below the top; with the pointer at (600, 300) the window goes to
// (550, 280).
void BootstrapperView::DragWindow() {
  GtkWidget* window = gtk_widget_get_toplevel(area_);
  if (!GTK_IS_WINDOW(window)) return;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  int pointerX = 0, pointerY = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &pointerX, &pointerY);
  const int height = gtk_widget_get_allocated_height(area_);
  // location_ is measured from the bottom; the window system places the top.
  const int x = pointerX - static_cast<int>(location_.x);
  int y = pointerY - (height - static_cast<int>(location_.y));
  GdkRectangle visible{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, pointerX, pointerY);
  if (monitor) {
    gdk_monitor_get_workarea(monitor, &visible);
    y = std::max(y, visible.y);  // the top edge stops at the visible area's top
  }
  gtk_window_move(GTK_WINDOW(window), x, y);
}

gboolean BootstrapperView::OnDraw(GtkWidget*, cairo_t* cairo, gpointer self) {
  static_cast<BootstrapperView*>(self)->Draw(cairo);
  return TRUE;
}

gboolean BootstrapperView::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* view = static_cast<BootstrapperView*>(self);
  // GTK sends a double click as an extra event on top of the plain presses; only the plain ones
  // count.
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  gtk_widget_grab_focus(view->area_);
  view->buttonDown_ = true;
  view->MouseDown(view->ToView(event->x, event->y));
  return TRUE;
}

gboolean BootstrapperView::OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* view = static_cast<BootstrapperView*>(self);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  view->buttonDown_ = false;
  view->MouseUp(view->ToView(event->x, event->y));
  return TRUE;
}

gboolean BootstrapperView::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  auto* view = static_cast<BootstrapperView*>(self);
  const Point location = view->ToView(event->x, event->y);
  // A drag needs a press that began in this view and a button that is still held, so a press made
  // elsewhere or a missed release counts as a plain move.
  if (view->buttonDown_ && (event->state & GDK_BUTTON1_MASK))
    view->MouseDragged(location);
  else
    view->MouseMoved(location);
  return TRUE;
}

gboolean BootstrapperView::OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self) {
  auto* view = static_cast<BootstrapperView*>(self);
  // Leaving the window leaves every area; entering it is a move to the pointer.
  const Point location = event->type == GDK_LEAVE_NOTIFY ? Point{-1e9f, -1e9f} : view->ToView(event->x, event->y);
  view->MouseMoved(location);
  return FALSE;
}

}  // namespace Bootstrapper
