/*
 * Declares the GTK side of the controller: the base class decides when the window changes, and
 * these overrides do it through the delegate.
 */
#pragma once

#include <memory>
#include <string>

#include "src/BootstrapperGui/GuiController.h"

namespace Bootstrapper {

class BootstrapperAppDelegate;

// The controller's window operations on the window of the application delegate.
class MacApp : public GuiController {
 public:
  MacApp(BootstrapperAppDelegate* delegate, const BootstrapFactory& makeBootstrap);

  void ResizeWindow() override;
  // True only when a folder was picked and path was replaced.
  bool ChooseFolder(std::string& path, const std::string& folderName) override;
  void UpdateBootstrapScreen() override;
  void ShowError() override;
  void RefreshWindow() override;
  void ShowAlert() override;
  void Terminate() override;
  void UpdateWindowTitle() override;
  void CloseWindow() override;
  void DragWindow(float x, float y) override;
  void ToggleMinimize() override;
  void HideWindow() override;

  std::string GetWindowTitle() const;

 private:
  // Not owned; used without a null check, so it must outlive this object.
  BootstrapperAppDelegate* delegate_;
  // The code ShowError last displayed, kept to skip repeats.
  std::string lastErrorCode_;
};

std::shared_ptr<MacApp> MakeMacApp(BootstrapperAppDelegate* delegate, const BootstrapFactory& makeBootstrap);

}  // namespace Bootstrapper
