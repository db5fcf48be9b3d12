#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "src/BootstrapperGui/BootstrapControl.h"

namespace Bootstrapper {

class BootstrapperView;
class MacApp;

// The application: builds the window, its view and the controller, drives the
// tick with a repeating timer and turns quit and close into quit requests.
// Main thread only.
class BootstrapperAppDelegate {
 public:
  static constexpr guint kTickMs = 330;

  explicit BootstrapperAppDelegate(BootstrapFactory makeBootstrap);
  ~BootstrapperAppDelegate();
  BootstrapperAppDelegate(const BootstrapperAppDelegate&) = delete;
  BootstrapperAppDelegate& operator=(const BootstrapperAppDelegate&) = delete;

  // Reads the command line, makes the window, the view and the controller and
  // starts the worker. gtk_init must have run.
  void AwakeFromNib();
  // Starts the tick.
  void ApplicationDidFinishLaunching();
  // True when the application may end now; otherwise the quit is requested.
  bool ApplicationShouldTerminate();
  // Asks to end: granted, the main loop stops (if one runs) and Terminated() is true.
  void Terminate();
  void ApplicationWillTerminate();
  // Always false: closing the window only asks to quit.
  bool WindowShouldClose();
  void LocalizeMainMenu();
  // One turn of the timer: the view is redrawn on the next pass, then the controller ticks.
  void Process();

  // Runs the main loop until the application ends.
  void Run();

  GtkWidget* Window() const { return window_; }
  GtkWidget* Menu() const { return menu_; }
  BootstrapperView* View() const { return view_.get(); }
  MacApp* App() const { return macApp_.get(); }
  bool Terminated() const { return terminated_; }
  // True once the application has ended after showing an error.
  bool EndedWithError() const { return endedWithError_; }

 private:
  BootstrapFactory makeBootstrap_;
  GtkWidget* window_ = nullptr;
  GtkWidget* menu_ = nullptr;
  guint timer_ = 0;
  std::unique_ptr<BootstrapperView> view_;
  std::shared_ptr<MacApp> macApp_;
  bool terminated_ = false;
  bool endedWithError_ = false;
};

}  // namespace Bootstrapper
