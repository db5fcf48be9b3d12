#pragma once

#include <gtk/gtk.h>

namespace Bootstrapper::testing {

// Whether the X server shows the window to its other clients: what a user
// sees, whatever this process has buffered and not yet sent.
bool ViewableToOtherClients(GtkWidget* window);

}  // namespace Bootstrapper::testing
