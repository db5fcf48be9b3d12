// The user's side of the controller: what the screens' buttons, links,
// selectors and frames do, the default key, and the install form.

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "base/hash/Fnv.h"
#include "base/log/qhav/Message.h"
#include "platform/url/UrlOpener.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/FreeDiskSpace.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/Bootstrapper/SetupErrors.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperGui/GuiController.h"
#include "src/BootstrapperGui/ScreenText.h"
#include "src/ui/Button.h"
#include "src/ui/Image.h"
#include "src/ui/Label.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/Selectable.h"
#include "src/ui/Selector.h"
#include "src/ui/Settings.h"
#include "src/ui/Toolkit.h"

namespace Bootstrapper {
namespace {

using qhav::log::LEVEL_DEBUG;
using qhav::log::MainChannel;

enum class Action {
  kDrag,
  kExit,
  kMinimize,
  kChangeLanguage,
  kSelectedLanguage,
  kInstall,
  kChangeInstallFolder,
  kClickErrorLink,
  kContinueInstall,
  kLearnMore,
};

// Action names are matched by their 32-bit FNV-1a hash.
const std::unordered_map<uint32_t, Action>& ActionsByHash() {
  // Built on the first call and kept until the program ends. A function-local static is
  // initialised once, even when several threads arrive together.
  static const std::unordered_map<uint32_t, Action> table = [] {
    const std::pair<const char*, Action> names[] = {
        {"drag", Action::kDrag},
        {"exit", Action::kExit},
        {"minimize", Action::kMinimize},
        {"change_language", Action::kChangeLanguage},
        {"selected_language", Action::kSelectedLanguage},
        {"install", Action::kInstall},
        {"change_qhav", Action::kChangeInstallFolder},
        {"click_error_link", Action::kClickErrorLink},
        {"continue_install", Action::kContinueInstall},
        {"link_learn_more", Action::kLearnMore},
    };
    std::unordered_map<uint32_t, Action> byHash;
    // emplace keeps the first entry for a hash, so a new name whose hash equals an earlier one's
    // would not get into the table.
    for (const auto& [name, action] : names) byHash.emplace(Corvanta::Hash::Fnv1a32(name), action);
    return byHash;
  }();
  return table;
}

// What a form's result code means for the screen: kSpace marks the space line, kFolder the
// location line, both with a notice. kOther marks nothing and shows no notice, but still disables
// the install button.
enum class FormErrorKind { kNone, kSpace, kFolder, kOther };

// What the Agent's texts call the game the form installs.
constexpr char kProductName[] = "Quillhaven";

}  // namespace

// Looks up each layer's action by hash and hangs the matching operation on it. Layers with an
// empty or unknown action are passed over. The handlers hold a bare pointer to this controller, so
// they must not run after it is gone.
void GuiController::BindActions(ui::Screen& screen) {
  for (const auto& layer : screen.Layers()) {
    if (layer->action.empty()) continue;
    const auto found = ActionsByHash().find(Corvanta::Hash::Fnv1a32(layer->action.c_str()));
    if (found == ActionsByHash().end()) continue;
    // A failed cast leaves null, and the helpers below then do nothing. That is how an action
    // written on the wrong kind of layer stays unbound: "install" on a link sets no handler.
    auto* button = dynamic_cast<ui::Button*>(layer.get());
    auto* link = dynamic_cast<ui::Link*>(layer.get());
    auto onButton = [button](std::function<void()> run) {
      // run is copied into the handler, because the helper and its argument end long before the
      // click comes.
      if (button) button->clickHandler = [run](ui::Button&) { run(); };
    };
    auto onLink = [link](std::function<void()> run) {
      if (link) link->clickHandler = [run](ui::Link&) { run(); };
    };
    switch (found->second) {
      case Action::kDrag:
        if (auto* frame = dynamic_cast<ui::Frame*>(layer.get()))
          frame->dragHandler = [this](float x, float y) { DragWindow(x, y); };
        break;
      case Action::kExit:
        onButton([this] { CloseWindow(); });
        break;
      case Action::kMinimize:
        onButton([this] { ToggleMinimize(); });
        break;
      case Action::kChangeLanguage: {
        ui::Selector* selector = dynamic_cast<ui::Selector*>(layer.get());
        // A radio button panel contains its selector rather than being one, so the handler has to
        // go on the inner selector.
        if (auto* panel = dynamic_cast<ui::RadioButtonPanel*>(layer.get())) selector = &panel->selector;
        if (selector) selector->selectionHandler = [this](ui::Selectable& s) { OnLanguageSelected(s); };
        break;
      }
      case Action::kSelectedLanguage:
        onButton([this] { ConfirmLanguage(); });
        break;
      case Action::kInstall:
        onButton([this] { ConfirmInstall(); });
        break;
      case Action::kChangeInstallFolder:
        onLink([this] { ChooseInstallLocation(); });
        break;
      case Action::kClickErrorLink:
        onLink([this] { OpenErrorLink(); });
        break;
      case Action::kContinueInstall:
        onButton([this] { ContinueInstall(); });
        break;
      case Action::kLearnMore:
        onLink([this] { OpenAppPage(); });
        break;
    }
  }
}

// Applies a choice at once so that the user sees it, but saves nothing; ConfirmLanguage does that
// when the choice is confirmed.
void GuiController::OnLanguageSelected(ui::Selectable& selectable) {
  if (!selectable.selected) return;
  MAIN_LOG(LEVEL_DEBUG) << "Selected language: " << selectable.value;
  // The locale changes before the screen is localized, so that its texts are looked up in the new
  // language.
  LocalizedStrings::SetLocale(selectable.value);
  ui::RefreshDefaultFace();
  UpdateWindowTitle();
  if (currentScreen_) currentScreen_->Localize();
}

void GuiController::ConfirmLanguage() {
  // The bootstrap screen first: saving and telling the worker may take a moment.
  SetUIState(UISTATE_RUNNING_BOOTSTRAP);
  // Saved before the worker is told, so that the preference already holds the new locale when
  // ApplyLanguageSelection runs.
  SavePreference("Launcher", "Locale", LocalizedStrings::GetCurrentLocale());
  if (bootstrap_) bootstrap_->ApplyLanguageSelection();
}

// Reached from the install button and from OnDefaultKey. It does not look at the button's state
// itself.
void GuiController::ConfirmInstall() {
  ui::Screen* screen = GetScreenOrQuit("splash");
  if (!screen) return;
  const auto* shortcut = screen->Find<ui::Selectable>("qhav_shortcut_checkbox");
  // A screen without the checkbox counts as not selected, and the worker then gets 0.
  const bool option = shortcut && shortcut->selected;
  if (!bootstrap_) return;
  // The option goes before the confirmation, so that the worker has it by the time the form is
  // confirmed.
  bootstrap_->SetInstallOption(option ? 1 : 0);
  bootstrap_->ConfirmInstallForm();
}

// Hands the chooser the shown parent folder and the form's folder name. path serves both ways: it
// goes in as the starting folder and comes out as the choice. A cancelled chooser tells the worker
// nothing.
void GuiController::ChooseInstallLocation() {
  std::string path;
  std::string folderName;
  {
    // UpdateInstallForm writes the label and installFolderName_ under this same lock, so the two
    // read here belong to one form.
    std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
    ui::Screen* screen = GetScreenOrQuit("splash");
    if (!screen) return;
    if (auto* location = screen->Find<ui::Label>("qhav_install_location")) path = location->text;
    folderName = installFolderName_;
  }
  // Never across the modal chooser: the worker must be able to report meanwhile.
  if (ChooseFolder(path, folderName) && bootstrap_) bootstrap_->SetInstallFolder(path);
}

void GuiController::OpenErrorLink() {
  ui::Screen* screen = GetScreenOrQuit("error");
  auto* link = screen ? screen->Find<ui::Link>("error_link") : nullptr;
  if (!link) return;
  const std::string code = ErrorCodeText();
  // Reported before the checks below, so a click counts even when there is no code or address to
  // open.
  qha::analytics::ReportError(qha::analytics::ERROR_CLICK_THROUGH, code, "");
  if (code.empty() || link->url.empty()) return;
  platform::url::OpenUrl(link->url);
}

void GuiController::ContinueInstall() {
  std::function<void()> continuation;
  {
    std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
    // From here on DisplayInterstitial passes forms straight to UpdateInstallForm.
    interstitialAccepted_ = true;
    continuation = interstitialContinuation_;
  }
  // Run from a copy and outside the lock, since the continuation calls UpdateInstallForm, which
  // takes mutex_ itself. It is empty when no form was held back.
  if (continuation) continuation();
}

void GuiController::OpenAppPage() {
  // The worker's locale is preferred; without a worker the one the screens use stands in. With
  // "deDE" the path becomes /App/deDE/setup/app.
  const std::string locale = bootstrap_ ? bootstrap_->GetLocale() : LocalizedStrings::GetCurrentLocale();
  char path[256];
  std::snprintf(path, sizeof path, "/App/%s/setup/app", locale.c_str());
  platform::url::OpenUrl(GetRedirectServiceAddress() + path);
}

void GuiController::OnDefaultKey() {
  if (!currentScreen_) return;
  if (currentScreenName_ == "error") {
    CloseWindow();
  } else if (currentScreenName_ == "splash") {
    auto* install = currentScreen_->Find<ui::Button>("install_button");
    // The key must obey the disabled button, because ConfirmInstall would go ahead with a refused
    // form.
    if (install && install->state == ui::Button::kDisabled) return;
    ConfirmInstall();
  }
}

// Shows a form directly, or holds it back until the user has continued past the interstitial.
// UpdateInstallForm is called only after the first lock is released, as it locks again.
void GuiController::DisplayInterstitial(const InstallFormInfo& form) {
  bool accepted;
  {
    std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
    accepted = interstitialAccepted_;
  }
  if (!ProductInfo::Instance().HasInterstitial() || accepted) {
    UpdateInstallForm(form);
    return;
  }
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  // Each held form replaces the one before, so continuing shows the latest. The form is copied
  // because the continuation runs after this call has returned.
  interstitialContinuation_ = [this, copy = form] { UpdateInstallForm(copy); };
  // Relies on the order of the state values: a UI already past the bootstrap screen is not taken
  // back to the interstitial.
  if (currentState_ <= UISTATE_RUNNING_BOOTSTRAP) requestedState_.store(UISTATE_RUNNING_INTERSTITIAL);
}

void GuiController::UpdateInstallForm(const InstallFormInfo& form) {
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  installFolderName_ = form.folderName;
  ui::Screen* screen = GetScreenOrQuit("splash");
  if (!screen) return;
  auto* location = screen->Find<ui::Status>("qhav_install_location");
  auto* space = screen->Find<ui::Status>("qhav_install_space");
  auto* notice = screen->Find<ui::Label>("install_form_error");
  SetLabelText(location, form.parentFolder);

  const std::string required = FormatByteSize(form.requiredSpace, false);
  // Free space is measured anew for each form, at the folder it would install to; only the
  // required space comes from the form.
  const std::string free = FormatByteSize(GetFreeDiskSpace(form.installFolder), false);
  SetLabelText(space, FormatTranslation("Install_Space_Requirements", required, free));

  // A code with no case below stays kOther, so an unfamiliar refusal still blocks the install.
  FormErrorKind kind = FormErrorKind::kOther;
  switch (form.error) {
    case 0:
      kind = FormErrorKind::kNone;
      break;
    case kFormNoSpace:
      kind = FormErrorKind::kSpace;
      SetLabelText(notice, LocalizedStrings::Translate("Notice_InsufficientSpace"));
      break;
    case kFormFolderUnusable:
    case kFormNotWritable:
    case kFormFolderExists:
    case kFormInsideGame:
      kind = FormErrorKind::kFolder;
      SetLabelText(notice, LocalizedStrings::Translate("Notice_InvalidInstallFolder"));
      break;
    case kFormPathTooLong:
      kind = FormErrorKind::kFolder;
      // Unlike the other notices, this text comes from the Agent's messages and has the product's
      // name filled in.
      SetLabelText(notice, GetAgentErrorMessage(kFormPathTooLong, {{"game_name", kProductName}}));
      break;
    case kFormBadName:
      kind = FormErrorKind::kFolder;
      SetLabelText(notice, LocalizedStrings::Translate("Notice_InvalidFolderName"));
      break;
    default:
      break;
  }
  // Marks and notice are set on every form, not only on a bad one, so that a good form clears what
  // a refused one left.
  if (space) space->alternate = kind == FormErrorKind::kSpace;
  if (location) location->alternate = kind == FormErrorKind::kFolder;
  if (notice) notice->visible = kind == FormErrorKind::kSpace || kind == FormErrorKind::kFolder;
  if (auto* note = screen->FindLayer("game_required_space_description"))
    note->visible = IsSetupMode() && kind == FormErrorKind::kNone && !ProductInfo::Instance().IsAurelleTool() &&
                    !Settings::Instance().hasGameMap;
  // Only a disabled button is put back up. Any other state is left alone, so a repeated good form
  // does not disturb a button in use.
  if (auto* install = screen->Find<ui::Button>("install_button")) {
    if (kind != FormErrorKind::kNone)
      install->state = ui::Button::kDisabled;
    else if (install->state == ui::Button::kDisabled)
      install->state = ui::Button::kUp;
  }
  MAIN_LOG(LEVEL_DEBUG) << "UpdateInstallStatus";
  // A refused form moves the UI on too, so that its notice can be seen. An empty folder name, or a
  // state past the interstitial, leaves the UI where it is although the form's texts have changed.
  if (!installFolderName_.empty() && currentState_ <= UISTATE_RUNNING_INTERSTITIAL)
    requestedState_.store(UISTATE_RUNNING_INSTALL_INIT);
}

}  // namespace Bootstrapper
