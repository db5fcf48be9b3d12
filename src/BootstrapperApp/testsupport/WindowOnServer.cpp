#include "src/BootstrapperApp/testsupport/WindowOnServer.h"

#include <gdk/gdkx.h>

namespace Bootstrapper::testing {

bool ViewableToOtherClients(GtkWidget* window) {
  GdkWindow* own = window ? gtk_widget_get_window(window) : nullptr;
  if (!own) return false;
  // A connection of its own: the server's state, not this connection's queue.
  GdkDisplay* other = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
  if (!other) return true;
  bool viewable = false;
  if (GdkWindow* seen = gdk_x11_window_foreign_new_for_display(other, GDK_WINDOW_XID(own))) {
    viewable = gdk_window_is_visible(seen);
    g_object_unref(seen);
  }
  gdk_display_close(other);
  return viewable;
}

}  // namespace Bootstrapper::testing
