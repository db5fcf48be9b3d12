#include "src/Agent/GameData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "src/Agent/BackfillOperation.h"
#include "src/Agent/InstallOperation.h"
#include "src/Agent/UninstallOperation.h"
#include "src/Agent/VersionOperation.h"
#include "src/Agent/testsupport/FakePolicyClock.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

using Corvanta::Lock::RefPtr;

// What the policy thread does to a game's status when a reply comes in.
struct StatusWriter {
  const char* name;
  std::function<void(const RefPtr<PolicyHandler>&, const RefPtr<GameData>&, ParsedData& reply)> apply;
};

void PrintTo(const StatusWriter& writer, std::ostream* out) { *out << writer.name; }

template <typename T>
void ProgressReply(const RefPtr<PolicyHandler>& handler, const RefPtr<GameData>& game, ParsedData& reply) {
  RefPtr<T> operation(new T("g1", PHASE_PROGRESS, handler, game));
  operation->HandleProgressReply(200, reply);
}

class StatusCopyTest : public ::testing::TestWithParam<StatusWriter> {};

// The bootstrapper copies the status on its own thread while the policy
// thread merges replies into it or replaces it: every copy is one whole
// status, never half of two.
TEST_P(StatusCopyTest, ACopyTakenDuringWritesIsWhole) {
  RefPtr<PolicyHandler> handler(new PolicyHandler(std::make_shared<testing::FakePolicyClock>()));
  RefPtr<GameData> game(new GameData("g1"));
  // Two statuses whose fields tell them apart; the long folder lives on the heap.
  ParsedData replies[2];
  json::Reader::Read("{\"state\":1004,\"install_dir\":\"/a\",\"local_version\":\"1.0\",\"current_version\":\"1.0\"}",
                     replies[0].Object());
  json::Reader::Read("{\"state\":1004,\"install_dir\":\"/b" + std::string(300, 'b') +
                         "\",\"local_version\":\"2.0\",\"current_version\":\"2.0\"}",
                     replies[1].Object());
  std::atomic<bool> done{false};
  std::thread policy([&] {
    for (int i = 0; i < 20000; ++i) GetParam().apply(handler, game, replies[i % 2]);
    done = true;
  });
  int torn = 0, copies = 0;
  while (!done) {
    RefPtr<ServerData> copy = game->CopyStatus();
    ++copies;
    const bool fresh = copy->install_dir.empty() && copy->local_version == "0.0.0.0";
    const bool a = copy->install_dir == "/a" && copy->local_version == "1.0" && copy->current_version == "1.0";
    const bool b = copy->install_dir.size() == 302 && copy->local_version == "2.0" && copy->current_version == "2.0";
    if (!fresh && !a && !b) ++torn;
  }
  policy.join();
  EXPECT_EQ(torn, 0) << "of " << copies << " copies";
  handler->Clear();
}

INSTANTIATE_TEST_SUITE_P(
    Writers, StatusCopyTest,
    ::testing::Values(StatusWriter{"install", &ProgressReply<InstallOperation>},
                      StatusWriter{"version", &ProgressReply<VersionOperation>},
                      StatusWriter{"backfill", &ProgressReply<BackfillOperation>},
                      // An uninstall replaces the status by a new one.
                      StatusWriter{"uninstall",
                                   [](const RefPtr<PolicyHandler>& handler, const RefPtr<GameData>& game, ParsedData&) {
                                     RefPtr<UninstallOperation> operation(
                                         new UninstallOperation("g1", PHASE_PROGRESS, handler, game));
                                     operation->OnNotFound();
                                   }}),
    [](const ::testing::TestParamInfo<StatusWriter>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Agent
