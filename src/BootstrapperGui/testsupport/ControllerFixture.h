/*
 * Lets tests drive the GUI controller while its window operations, opened links and time stay
 * under their control. RecordingController turns window operations into text entries or counters,
 * UrlRecorder collects links, and GuiControllerTest owns the controller, the fake and the clock. A
 * test calls Make before anything that touches the controller, runs it with Tick, then reads ops,
 * opened_ or the fake's calls. Settings, locale and URL opener are shared by the whole process, so
 * SetUp sets them and TearDown puts them back.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/url/UrlOpener.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperGui/GuiController.h"
#include "src/BootstrapperGui/testsupport/ControllerTestbed.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/Screen.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

// The controller with its window operations recorded, over the shipped
// bundle, a fake bootstrap object and a clock the test moves.
namespace Bootstrapper::testing {

// The window operations, recorded; the folder chooser answers as told.
class RecordingController : public GuiController {
 public:
  // The factory lambda keeps its own shared pointer and hands out the same fake on each call, so
  // the test and the controller look at one object.
  RecordingController(std::shared_ptr<FakeBootstrap> fake, std::function<uint32_t()> clock)
      : GuiController([fake](GuiController&) { return fake; }, std::move(clock)) {}

  void ResizeWindow() override { ops.push_back("ResizeWindow " + CurrentScreenName()); }
  bool ChooseFolder(std::string& path, const std::string& folderName) override {
    // Recorded before path is overwritten, so the entry shows the folder the controller proposed.
    ops.push_back("ChooseFolder " + path + " | " + folderName);
    // The mutex must be free for the worker while the modal chooser runs.
    std::thread other([this] {
      mutexFreeDuringChooser = Mutex().TryLockFor(0);
      if (mutexFreeDuringChooser) Mutex().unlock();
    });
    // The join comes before the flag is used: it is a plain bool, and the thread works on this
    // object.
    other.join();
    // An empty answer plays the user cancelling: path keeps its value. Otherwise "/games" and
    // folder "X" give "/games/X".
    if (chooserAnswer.empty()) return false;
    path = chooserAnswer + "/" + folderName;
    return true;
  }
  void UpdateBootstrapScreen() override { ++bootstrapUpdates; }
  void ShowError() override { ops.push_back("ShowError"); }
  void RefreshWindow() override { ++refreshes; }
  void ShowAlert() override { ops.push_back("ShowAlert"); }
  void Terminate() override { ops.push_back("Terminate"); }
  void UpdateWindowTitle() override { ops.push_back("UpdateWindowTitle"); }
  void CloseWindow() override { ops.push_back("CloseWindow"); }
  void DragWindow(float x, float y) override {
    // The casts drop the fraction, so 10.9 and -3.2 are recorded as "DragWindow 10 -3".
    ops.push_back("DragWindow " + std::to_string(int(x)) + " " + std::to_string(int(y)));
  }
  void ToggleMinimize() override { ops.push_back("ToggleMinimize"); }
  void HideWindow() override { ops.push_back("HideWindow"); }

  using GuiController::BindActions;
  using GuiController::Mutex;
  using GuiController::SetUIState;

  // Compares whole entries, so an operation with arguments is found only when they are spelled out
  // too.
  bool Saw(const std::string& op) const { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

  std::vector<std::string> ops;
  std::string chooserAnswer;
  bool mutexFreeDuringChooser = false;
  int bootstrapUpdates = 0;
  int refreshes = 0;
};

class UrlRecorder : public platform::url::UrlOpener {
 public:
  // The vector is borrowed and must outlive the recorder.
  explicit UrlRecorder(std::vector<std::string>* opened) : opened_(opened) {}
  bool Open(const std::string& url) override {
    opened_->push_back(url);
    return true;
  }

 private:
  std::vector<std::string>* opened_;
};

class GuiControllerTest : public ::qha::analytics::testing::AnalyticsTestbed {
 protected:
  void SetUp() override {
    AnalyticsTestbed::SetUp();
    ui::testing::ShippedBundle::Use();
    ReloadShippedSettings();
    LocalizedStrings::SetLocale("enUS");
    previousOpener_ = platform::url::SetUrlOpener(std::make_unique<UrlRecorder>(&opened_));
  }
  void TearDown() override {
    // The controller goes first, so its destructor still meets the test's opener and settings.
    controller_.reset();
    platform::url::SetUrlOpener(std::move(previousOpener_));
    LocalizedStrings::SetLocale("enUS");
    ReloadShippedSettings();
    AnalyticsTestbed::TearDown();
  }

  static void ReloadShippedSettings() {
    Settings& settings = Settings::Instance();
    // Reset by hand, so what an earlier test left in these two does not survive the reload.
    settings.hasGameMap = false;
    settings.resourceMap.clear();
    std::string text;
    std::FILE* file = std::fopen((std::string(QH_SOURCE_DIR) + "/resources/Settings.json").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (file && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    if (file) std::fclose(file);
    ASSERT_TRUE(settings.Load(text));
  }

  // The mode is set before construction, so the controller can read it from the start. A second
  // call replaces the controller, and references to the first one dangle.
  RecordingController& Make(bool setupMode = true) {
    fake_->setupMode = setupMode;
    controller_ = std::make_unique<RecordingController>(fake_, [this] { return now_.load(); });
    return *controller_;
  }

  // Ticks until the state settles (a request is applied on the next tick).
  void Tick(int times = 1) {
    for (int i = 0; i < times; ++i) controller_->Process();
  }

  ui::Screen& Screen(const std::string& name) { return *controller_->GetScreen(name); }
  template <typename T>
  T& Element(const std::string& screen, const std::string& id) {
    // A missing element becomes an exception naming it and its screen, instead of a null
    // dereference in the test.
    T* element = Screen(screen).Find<T>(id);
    if (!element) throw std::runtime_error("no element " + id + " on " + screen);
    return *element;
  }

  // Shared with the controller, so the recorded calls can still be read after the controller is
  // gone.
  std::shared_ptr<FakeBootstrap> fake_ = std::make_shared<FakeBootstrap>();
  std::atomic<uint32_t> now_{100000};
  std::unique_ptr<RecordingController> controller_;
  std::vector<std::string> opened_;
  std::unique_ptr<platform::url::UrlOpener> previousOpener_;
};

}  // namespace Bootstrapper::testing
