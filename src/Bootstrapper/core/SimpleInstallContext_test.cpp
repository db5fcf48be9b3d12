/*
 * Plays the Agent's side against the install context: forms are handed in directly, a fake manager
 * records what is sent back, and a GUI controller shows what the user would see. The context's
 * wait runs on a second thread while the test acts as user and Agent. Tests of sending follow one
 * order: cause a change, await the recorded call, then report the start of the install, which ends
 * the wait.
 */
#include "src/Bootstrapper/core/SimpleInstallContext.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/Bootstrapper/InstallFolderCheck.h"
#include "src/Bootstrapper/core/TrackingRecord.h"
#include "src/Bootstrapper/core/testsupport/FakeAgentManager.h"
#include "src/BootstrapperGui/testsupport/ControllerFixture.h"
#include "src/ui/Button.h"
#include "src/ui/Label.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/Settings.h"

namespace Bootstrapper {
namespace {

using Agent::InstallForm;
using testing::FakeAgentManager;

// An empty gameDir or an empty list of languages stands for a question the form still has open.
// The default folder and the folder name join to "/Applications/Quillhaven".
Corvanta::Lock::RefPtr<InstallForm> Form(const std::string& gameDir, std::vector<std::string> chosen, bool eula,
                                         int32_t error = 0) {
  Corvanta::Lock::RefPtr<InstallForm> form(new InstallForm());
  form->game_dir.game_dir = gameDir;
  form->game_dir.default_ = "/Applications/";
  form->game_dir.dirname = "Quillhaven";
  form->game_dir.required_space = 1 << 20;
  form->game_dir.error = error;
  form->language.default_ = {"enUS", "deDE"};
  form->language.language = std::move(chosen);
  form->eula.eula = eula;
  return form;
}

TEST(InstallFormInfo, ParentFolderAndForwardSlashes) {
  struct Case {
    std::string gameDir;
    std::string dirname;
    std::string parent;
  };
  const Case cases[] = {
      {"/Applications/Quillhaven", "Quillhaven", "/Applications"},
      {"/Quillhaven", "Quillhaven", "/"},
      {"C:\\Games\\Quillhaven", "Quillhaven", "C:/Games"},
      {"/a/Quillhaven", "Quillhaven", "/a"},
      // The form shows exactly where the client goes: the install folder's
      // parent only when the folder name is its last component.
      {"/aQuillhaven", "Quillhaven", "/aQuillhaven"},
      {"/Users/a/Downloads/Quillhaven Setup.app/Contents/Quillhaven", "Quillhaven",
       "/Users/a/Downloads/Quillhaven Setup.app/Contents"},
      {"/Games/Quillhaven/Quillhaven", "Quillhaven", "/Games/Quillhaven"},
      {"Quillhaven", "Quillhaven", "Quillhaven"},
      {"/Games/Other", "Quillhaven", "/Games/Other"},
      {"/Games/Other", "", "/Games/Other"},
  };
  // Space 7 and error 801 are the same in every case, since neither may depend on how the folder
  // is split.
  for (const Case& c : cases) {
    InstallForm form;
    form.game_dir.game_dir = c.gameDir;
    form.game_dir.dirname = c.dirname;
    form.game_dir.required_space = 7;
    form.game_dir.error = 801;
    const InstallFormInfo info = MakeInstallFormInfo(form);
    EXPECT_EQ(info.parentFolder, c.parent) << c.gameDir;
    EXPECT_EQ(info.installFolder.find('\\'), std::string::npos);
    EXPECT_EQ(info.requiredSpace, 7u);
    EXPECT_EQ(info.error, 801u);
  }
}

// Joins a context to the fake manager and the fixture's controller, both of which it holds as
// plain pointers. So the controller has to be there before the context is made, and the context
// goes before the base class takes the controller down.
class InstallContextTest : public testing::GuiControllerTest {
 protected:
  void SetUp() override {
    GuiControllerTest::SetUp();
    Make();
    context_ = std::make_unique<SimpleInstallContext>(&manager_, controller_.get(), "quillhaven",
                                                      "http://127.0.0.1:9/patch", "App", "enUS", "eu", "");
  }
  void TearDown() override {
    context_.reset();
    GuiControllerTest::TearDown();
  }
  // The window shows the interstitial first when the product has one, else the form.
  void ExpectFormShown(const std::string& parent) {
    // The context posts the form to the GUI as a task, so nothing is on screen until the
    // controller has ticked.
    Tick(2);
    if (ProductInfo::Instance().HasInterstitial()) {
      EXPECT_EQ(controller_->CurrentUIState(), UISTATE_RUNNING_INTERSTITIAL);
    } else {
      EXPECT_EQ(Element<ui::Status>("splash", "qhav_install_location").text, parent);
    }
  }
  // The worker's wait, on a thread of its own.
  std::future<SimpleInstallContext::WaitResult> Wait() {
    // A future from std::async blocks in its destructor until the thread is done, so a test has to
    // bring the wait to an end by a start, a quit, an error or the limit.
    return std::async(std::launch::async, [this] { return context_->WaitForUser(client_); });
  }

  FakeAgentManager manager_;
  TrackingRecord client_;
  std::unique_ptr<SimpleInstallContext> context_;
};

TEST_F(InstallContextTest, AFormWithoutAFolderIsAnsweredWithoutTheUser) {
  // Folder, languages and licence are all open, so the context fills in the three and doesn't show
  // the form. The change is made before the wait begins and is still pending when it does.
  context_->OnInstallFormRequest(Form("", {}, false));
  auto waiting = Wait();
  // The send has to be seen before the start is reported: the wait tests for the start first and
  // would return without sending.
  ASSERT_TRUE(manager_.AwaitCalls(1));
  context_->OnInstallStarted();
  EXPECT_EQ(waiting.get(), SimpleInstallContext::WaitResult::kStarted);

  const std::vector<FormAnswers> sent = manager_.Sent();
  // The three answers came from one form and leave in one record.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].game_dir, "/Applications/Quillhaven");
  EXPECT_EQ(sent[0].languages, (std::vector<std::string>{"enUS", "deDE"}));
  EXPECT_EQ(sent[0].primary_language, "enUS");
  EXPECT_TRUE(sent[0].eula);
  // Answering by itself doesn't confirm: without a preset or Confirm the record stays open.
  EXPECT_FALSE(sent[0].finalized);
  EXPECT_EQ(sent[0].shortcut, "all");
  // The start notice moves the window to the install screen.
  Tick(2);
  EXPECT_EQ(controller_->CurrentUIState(), UISTATE_RUNNING_INSTALL_PROGRESS);
}

TEST_F(InstallContextTest, AFormThatNeedsTheUserIsShownAndTheConfirmationSent) {
  // This form has nothing left to fill in, so it goes to the window and no answer is sent.
  context_->OnInstallFormRequest(Form("/Applications/Quillhaven", {"enUS"}, true));
  ExpectFormShown("/Applications");
  EXPECT_TRUE(manager_.Sent().empty());

  auto waiting = Wait();
  context_->SetInstallFolder("/Games/Quillhaven");
  ASSERT_TRUE(manager_.AwaitCalls(1));
  context_->Confirm();
  // Waiting for each call in turn keeps the folder and the confirmation in separate sends; without
  // it they could merge into one.
  ASSERT_TRUE(manager_.AwaitCalls(2));
  context_->OnInstallStarted();
  EXPECT_EQ(waiting.get(), SimpleInstallContext::WaitResult::kStarted);
  const std::vector<FormAnswers> sent = manager_.Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].game_dir, "/Games/Quillhaven");
  EXPECT_FALSE(sent[0].finalized);
  EXPECT_TRUE(sent.back().finalized);
}

// The Agent may hand back a job a cancelled run left, whose form already
// holds a folder: the folder the user saw is the one the confirmation names.
TEST_F(InstallContextTest, AConfirmationNamesTheFolderTheFormShowed) {
  // The context takes over the form's folder without counting it as a change, so the first call
  // recorded below is the confirmation.
  context_->OnInstallFormRequest(Form("/Users/a/Games/Quillhaven", {"enUS"}, true));
  ExpectFormShown("/Users/a/Games");
  auto waiting = Wait();
  context_->Confirm();
  ASSERT_TRUE(manager_.AwaitCalls(1));
  context_->OnInstallStarted();
  EXPECT_EQ(waiting.get(), SimpleInstallContext::WaitResult::kStarted);
  const std::vector<FormAnswers> sent = manager_.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().finalized);
  EXPECT_EQ(sent.back().game_dir, "/Users/a/Games/Quillhaven");
}

// A folder the Agent would take but the setup program must not install into
// comes back refused in the form, before it can be confirmed.
TEST_F(InstallContextTest, TheFormRefusesABundleTheSetupFoldersAndTooLongPaths) {
  context_->SetOwnFolders({"/Users/a/.local/share/Quillhaven/Agent"});
  struct Case {
    std::string folder;
    uint32_t error;
  };
  // Each form is handed in with error 0, so a refusal can only come from the context's own check.
  // The long path has 9 + 1020 + 11 = 1040 characters. The usable folder comes last and shows that
  // an earlier refusal doesn't linger on the screen.
  const Case cases[] = {
      {"/Users/a/Downloads/Quillhaven Setup.app/Contents/Quillhaven", kFormFolderUnusable},
      {"/Users/a/.local/share/Quillhaven/Agent/Quillhaven", kFormFolderUnusable},
      {"/Users/a/" + std::string(1020, 'x') + "/Quillhaven", kFormPathTooLong},
      {"/Users/a/Games/Quillhaven", 0},
  };
  // Without the interstitial the form is shown straight away, and its error label and install
  // button can be read.
  Settings::Instance().hasInterstitial = false;
  for (const Case& c : cases) {
    context_->OnInstallFormRequest(Form(c.folder, {"enUS"}, true));
    Tick(2);
    const bool refused = c.error != 0;
    // A refused folder shows the error and disables the button, so it can't be confirmed. The
    // failure text is cut to 60 characters because of the long path.
    EXPECT_EQ(Element<ui::Label>("splash", "install_form_error").visible, refused) << c.folder.substr(0, 60);
    EXPECT_EQ(Element<ui::Button>("splash", "install_button").state == ui::Button::kDisabled, refused)
        << c.folder.substr(0, 60);
  }
}

TEST_F(InstallContextTest, AnswersIgnoreLetterCase) {
  context_->SetInstallFolder("/Games/QH");
  // The same folder in other letters: the first spelling is kept, as it is for "DEDE" below.
  context_->SetInstallFolder("/games/qh");
  context_->SetInstallOption(true);
  context_->AddLanguage("deDE");
  context_->AddLanguage("DEDE");
  context_->AddLanguage("frFR");
  const FormAnswers answers = context_->Answers();
  EXPECT_EQ(answers.game_dir, "/Games/QH");
  EXPECT_EQ(answers.shortcut, "all");
  EXPECT_EQ(answers.languages, (std::vector<std::string>{"deDE", "frFR"}));
  // The first language added stays primary when others follow.
  EXPECT_EQ(answers.primary_language, "deDE");
  context_->SetInstallOption(false);
  EXPECT_EQ(context_->Answers().shortcut, "none");
}

TEST_F(InstallContextTest, APresetFolderThatTheAgentRefusesGoesToTheUser) {
  context_->Preset("/Platform/Quillhaven", false);
  // Language and licence are already settled, so the error 801 is all that matters here: it ends
  // the preset, takes back the finalized mark and lets the form through to the window.
  context_->OnInstallFormRequest(Form("/Platform/Quillhaven", {"enUS"}, true, 801));
  EXPECT_FALSE(context_->Answers().finalized);
  ExpectFormShown("/Platform");
}

TEST_F(InstallContextTest, APresetFolderIsSentFinalized) {
  context_->Preset("/Platform/Quillhaven", true);
  auto waiting = Wait();
  ASSERT_TRUE(manager_.AwaitCalls(1));
  context_->OnInstallStarted();
  EXPECT_EQ(waiting.get(), SimpleInstallContext::WaitResult::kStarted);
  // The very first record is finalized although Confirm was not called.
  EXPECT_TRUE(manager_.Sent().front().finalized);
  EXPECT_EQ(manager_.Sent().front().game_dir, "/Platform/Quillhaven");
}

TEST_F(InstallContextTest, TheWaitEndsOnQuitOnAnAgentErrorAndAfterItsLimit) {
  client_.SetError(2600, {});
  // The wait reads only the code of the client record, and does so after a step without an event.
  client_.code = 2600;
  EXPECT_EQ(Wait().get(), SimpleInstallContext::WaitResult::kAgentError);

  client_.Reset();
  // 300 ms is a few idle steps of 100 ms and far below the 5000 ms resend interval, so the limit
  // is reached before any resend.
  context_->SetAnswerLimit(300);
  EXPECT_EQ(Wait().get(), SimpleInstallContext::WaitResult::kTimedOut);

  // Comes last because the loop tests for a quit before anything else, and would return kQuit in
  // the other two cases as well.
  controller_->RequestQuit();
  EXPECT_EQ(Wait().get(), SimpleInstallContext::WaitResult::kQuit);
}

TEST_F(InstallContextTest, MediaMakesADiskInstallUntilTheFormNamesATorrent) {
  // A context of its own, as the fixture's one is made without a media path.
  SimpleInstallContext disk(&manager_, controller_.get(), "quillhaven", "", "App", "enUS", "eu", "/media/tome");
  EXPECT_EQ(disk.GetInstallType(), Agent::INSTALL_DISK);
  Corvanta::Lock::RefPtr<InstallForm> form = Form("/Applications/Quillhaven", {"enUS"}, true);
  form->tome_path.tome_torrent = "http://127.0.0.1:9/tome";
  disk.OnInstallFormRequest(form);
  // The torrent named by the form wins over the media path, in the type as well as in the tome.
  EXPECT_EQ(disk.GetInstallType(), Agent::INSTALL_TORRENT);
  EXPECT_EQ(disk.Answers().tome, "http://127.0.0.1:9/tome");
}

}  // namespace
}  // namespace Bootstrapper
