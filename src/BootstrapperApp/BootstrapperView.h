#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "src/ui/Drawing.h"

namespace Bootstrapper {

class GuiController;

// The window's content: draws the controller's current screen and hands it the
// mouse and the default key. View coordinates have their origin at the bottom
// left, y growing upwards; the window system's are converted on arrival.
class BootstrapperView {
 public:
  struct Point {
    float x = 0;
    float y = 0;
  };

  BootstrapperView();
  ~BootstrapperView();
  BootstrapperView(const BootstrapperView&) = delete;
  BootstrapperView& operator=(const BootstrapperView&) = delete;

  void InitGui(GuiController* gui) { gui_ = gui; }
  GtkWidget* Widget() const { return area_; }

  // Replaces the areas that report the pointer entering and leaving, one per
  // element that asks for it, the last element's first.
  void SetTrackingAreas(std::vector<ui::Rect> areas);
  const std::vector<ui::Rect>& TrackingAreas() const { return tracking_; }
  // Moves the window with the pointer, keeping its top edge on the screen's
  // visible area.
  void DragWindow();

  // Event handlers, in view coordinates.
  void Draw(cairo_t* cairo);
  void MouseDown(Point location);
  void MouseUp(Point location);
  void MouseDragged(Point location);
  void MouseMoved(Point location);
  // True when the key was handled (or swallowed).
  bool KeyDown(guint keyval);

  Point Location() const { return location_; }
  // Draws of a screen so far.
  int DrawCount() const { return draws_; }

 private:
  Point ToView(double x, double y) const;
  static gboolean OnDraw(GtkWidget*, cairo_t* cairo, gpointer self);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self);

  GtkWidget* area_ = nullptr;
  GuiController* gui_ = nullptr;
  Point location_;
  std::vector<ui::Rect> tracking_;
  std::vector<bool> inside_;
  bool firstDraw_ = true;
  int draws_ = 0;
  bool buttonDown_ = false;
};

}  // namespace Bootstrapper
