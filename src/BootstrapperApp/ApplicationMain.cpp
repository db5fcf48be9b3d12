#include "src/BootstrapperApp/ApplicationMain.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <cstdio>

#include "src/BootstrapperApp/BootstrapperAppDelegate.h"

namespace Bootstrapper {
namespace {

// The delegate whose loop runs. The stop signals stay handled for the rest of
// the process: a request that comes again once the loop has ended (a second
// Ctrl-C, a launcher that signals the program and then its group) finds no
// delegate and is let go, where the default action would cut the teardown
// short and end the run by the signal. What is left of the run is bounded.
std::atomic<BootstrapperAppDelegate*> g_running{nullptr};

gboolean OnStopSignal(gpointer) {
  if (BootstrapperAppDelegate* delegate = g_running.load()) delegate->Terminate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int ApplicationMain(int argc, char** argv, BootstrapFactory makeBootstrap) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return kExitNoDisplay;
  }
  BootstrapperAppDelegate delegate(std::move(makeBootstrap));
  g_running.store(&delegate);
  static const bool handled = [] {
    g_unix_signal_add(SIGTERM, OnStopSignal, nullptr);
    g_unix_signal_add(SIGINT, OnStopSignal, nullptr);
    return true;
  }();
  (void)handled;
  delegate.AwakeFromNib();
  delegate.ApplicationDidFinishLaunching();
  delegate.Run();
  g_running.store(nullptr);
  // A script or a launcher that started the program learns that it failed.
  return delegate.EndedWithError() ? kExitAfterError : 0;
}

}  // namespace Bootstrapper
