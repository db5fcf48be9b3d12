#include "src/BootstrapperApp/ApplicationMain.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>

#include "src/BootstrapperApp/BootstrapperAppDelegate.h"

namespace Bootstrapper {

int ApplicationMain(int argc, char** argv, BootstrapFactory makeBootstrap) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return kExitNoDisplay;
  }
  BootstrapperAppDelegate delegate(std::move(makeBootstrap));
  auto quit = +[](gpointer data) -> gboolean {
    static_cast<BootstrapperAppDelegate*>(data)->Terminate();
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, quit, &delegate);
  const guint interrupt = g_unix_signal_add(SIGINT, quit, &delegate);
  delegate.AwakeFromNib();
  delegate.ApplicationDidFinishLaunching();
  delegate.Run();
  g_source_remove(term);
  g_source_remove(interrupt);
  // A script or a launcher that started the program learns that it failed.
  return delegate.EndedWithError() ? kExitAfterError : 0;
}

}  // namespace Bootstrapper
