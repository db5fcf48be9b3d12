#include "src/Agent/AgentManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "src/Agent/RegisterOperation.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/RecordingListener.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

using testing::AgentInstall;

// The setup program's side of an install: answers the Agent's form at once.
class AnsweringContext : public InstallContext {
public:
    explicit AnsweringContext(AgentManagerImpl& manager) : manager_(manager) {}
    std::string GetUid() override { return "g1"; }
    std::string GetPatchUrl() override { return "https://cdn.test/patch"; }
    std::string GetProduct() override { return "g1product"; }
    std::string GetDataset() override { return "enUS"; }
    std::string GetExtra() override { return ""; }
    InstallType GetInstallType() override { return INSTALL_TORRENT; }
    void OnRegistered() override { Add("Registered"); }
    void OnInstallFormRequest(const Corvanta::Lock::RefPtr<InstallForm>& form) override {
        Add("FormRequest " + std::to_string(form->game_dir.required_space));
        ParsedData answers;
        json::Reader::Read(R"({"game_dir": "/games/g1", "eula": true})", answers.Object());
        manager_.SubmitInstallForm("g1", answers);
    }
    void OnInstallNotStarted() override { Add("NotStarted"); }
    void OnInstallStarted() override { Add("Started"); }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }

private:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> hold(mutex_);
        calls_.push_back(call);
    }
    AgentManagerImpl& manager_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class AgentManagerTest : public ::testing::Test {
protected:
    void Start(const std::string& script, const std::vector<std::string>& options = {}) {
        std::ofstream(install_.Bundle().substr(0, install_.Bundle().size() - 4) + ".script") << script;
        ASSERT_GT(install_.Start(options), 0);
        manager_ = std::make_unique<AgentManagerImpl>(
            Corvanta::Lock::RefPtr<AgentServer>(new AgentServer(install_.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "")));
        manager_->AddListener(&heard_);
    }
    void TearDown() override {
        if (manager_) manager_->RemoveListener(&heard_);
        manager_.reset();
    }
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        std::istringstream lines(install_.Requests());
        std::string line;
        while (std::getline(lines, line)) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    static size_t IndexOf(const std::vector<std::string>& calls, const std::string& call) {
        return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    }

    AgentInstall install_;
    testing::LogLines log_;
    testing::RecordingListener heard_;
    std::unique_ptr<AgentManagerImpl> manager_;
};

TEST_F(AgentManagerTest, TheFirstGamesListCompletesOnceEveryGameReported) {
    Start("", {"--games=g1,g2"});
    manager_->Start();
    ASSERT_TRUE(heard_.WaitFor("GameListComplete"));
    auto calls = heard_.Calls();
    EXPECT_LT(IndexOf(calls, "GameList g1,g2,"), IndexOf(calls, "GameListComplete"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GameListComplete"), 1);
    ASSERT_TRUE(manager_->FindGameResource("G1")) << "uids that differ in case share a resource";
    EXPECT_EQ(manager_->FindGameResource("g2")->link, "/game/g2");
    // The opt-in queued at construction was the thread's first work.
    auto requests = Requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "POST /agent"), requests.end());
    EXPECT_TRUE(log_.Has("Agent opted into beta successfully"));
    EXPECT_EQ(manager_->GetSession().empty(), false);
}

TEST_F(AgentManagerTest, InstallThroughTheContextToCompletion) {
    Start("POST /install 201 {\"response_uri\": \"/install/j\", \"form\": {\"game_dir\": {\"required_space\": 100}}}\n"
          "POST /install/j 200 {}\n"
          "GET /install/j 200 once {\"state\": 1001, \"progress\": 0.5}\n"
          "GET /install/j 200 {\"state\": 1200, \"progress\": 1, \"current_version\": \"3.0\"}\n");
    manager_->SetPollingDisabled(true);
    manager_->Start();
    AnsweringContext context(*manager_);
    ASSERT_TRUE(manager_->Install(&context));
    EXPECT_FALSE(manager_->Install(&context)) << "one context per game";
    ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(context.Calls());
    ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 1/0"));
    EXPECT_EQ(context.Calls(), (std::vector<std::string>{"Registered", "FormRequest 100", "FormRequest 100", "Started"}));
    auto calls = heard_.Calls();
    EXPECT_LT(IndexOf(calls, "InstallFormAccepted g1"), IndexOf(calls, "InstallProgress g1 1001"));
    EXPECT_LT(IndexOf(calls, "UpdateStarted g1 fresh"), IndexOf(calls, "UpdateCompleted g1 fresh"));
    EXPECT_EQ(manager_->GetGameResource("g1")->gameData->request->game_dir, "/games/g1");
    manager_->RemoveInstallContext(&context);
}

TEST_F(AgentManagerTest, AnUpdateWithNothingToInstallFromFailsVisibly) {
    Start("");
    manager_->SetPollingDisabled(true);
    manager_->Start();
    manager_->UpdateGame(GetProductUid(), false);
    ASSERT_TRUE(heard_.WaitFor("Error quillhaven 2304"));
    auto requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /install"), 0);
}

TEST_F(AgentManagerTest, RegisterFromPatchUrlWritesItsInstructions) {
    Start("POST /register 200 {}\n");
    manager_->SetPollingDisabled(true);
    manager_->Start();
    manager_->RegisterFromPatchUrl("prod", "https://cdn.test/p", "", "eu", "C:\\Games\\Q\\", "g1");
    ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 10/0"));
    Corvanta::Lock::RefPtr<Operation> reg = manager_->GetGameResource("g1")->FindOperation(OP_REGISTER);
    ASSERT_TRUE(reg);
    EXPECT_EQ(static_cast<RegisterOperation*>(reg.Get())->instructionsJson,
              "{ \"instructions_patch_url\" : \"https://cdn.test/p\", \"instructions_product\" : \"prod\", "
              "\"patch_region_hint\" : \"eu\", \"install_dir\" : \"C:/Games/Q\" }");
}

TEST_F(AgentManagerTest, LaunchAndUninstallJobs) {
    Start("POST /gamesession 202 {}\n"
          "DELETE /game/g1 404\n");
    manager_->SetPollingDisabled(true);
    manager_->Start();
    manager_->LaunchGame("g1", {"-windowed"});
    // The Agent took the launch without starting anything: a failure, not a running game.
    ASSERT_TRUE(heard_.WaitFor("Error g1 2302"));
    ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 3/0"));
    manager_->Uninstall("g1");
    ASSERT_TRUE(heard_.WaitFor("Error g1 2421"));
    auto requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /gamesession"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /game/g1"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /install/g1"), 0) << "polling disabled";
}

}  // namespace
}  // namespace Agent
