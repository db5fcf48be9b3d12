/*
 * Feeds short JSON texts to the reply readers and checks both what lands in the record and whether
 * a change is reported. Several tests reuse one record, so their steps depend on order: a later
 * merge starts from what the earlier one left. The last tests turn to the records themselves,
 * covering known status, equality, policy keys and reference counts.
 */
#include "src/Agent/Replies.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/Agent/BaseMessage.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

// Nothing here checks that the text was parsed, so the texts must be valid JSON.
json::Object Parse(const std::string& text) {
  json::Object o;
  json::Reader::Read(text, o);
  return o;
}

TEST(GameStatus, UpdateMethodIsReadFreshAndMerged) {
  ServerData fresh;
  ParseGameStatus(Parse(R"({"install_dir":"/x"})"), fresh);
  // The reply has no update_method, so this is the default of a fresh record.
  EXPECT_EQ(fresh.update_method, 2);
  ParseGameStatus(Parse(R"({"update_method":"patch on demand"})"), fresh);
  EXPECT_EQ(fresh.update_method, 0);
  ParseGameStatus(Parse(R"({"update_method":"sideways"})"), fresh);
  EXPECT_EQ(fresh.update_method, 0) << "an unknown text leaves a fresh read alone";

  ServerData merged;
  merged.update_method = 1;
  // The merge drops the 1 it held and goes back to the default 2, which counts as a change.
  EXPECT_TRUE(MergeGameStatus(Parse(R"({"update_method":"sideways"})"), merged));
  EXPECT_EQ(merged.update_method, 2);
}

TEST(GameStatus, MergingTheSameStatusTwiceChangesOnce) {
  // The value 1.9e10 is too large for 32 bits and is written with an exponent, so last_played also
  // covers 64-bit reading of that form.
  const json::Object status = Parse(R"({"install_dir":"/games/q","local_version":"1.2","playable":true,
        "display_locales":["enUS","deDE"],"last_played":1.9e10,"update_progress":0.5,"branch":"live"})");
  ServerData record;
  EXPECT_TRUE(MergeGameStatus(status, record));
  EXPECT_FALSE(MergeGameStatus(status, record));
  EXPECT_EQ(record.install_dir, "/games/q");
  EXPECT_EQ(record.last_played, 19000000000);
  EXPECT_EQ(record.display_locales, (std::vector<std::string>{"enUS", "deDE"}));
  EXPECT_TRUE(record.playable);
}

TEST(GameStatus, MistypedListsAreNotTaken) {
  ServerData record;
  record.display_locales = {"enUS"};
  // One element of the wrong type refuses the whole list, whereas the empty list further down is a
  // valid value and does replace it.
  EXPECT_FALSE(MergeGameStatus(Parse(R"({"display_locales":[1,2]})"), record));
  EXPECT_EQ(record.display_locales, std::vector<std::string>{"enUS"});
  EXPECT_TRUE(MergeGameStatus(Parse(R"({"display_locales":[]})"), record));
  EXPECT_TRUE(record.display_locales.empty());
}

TEST(GameStatus, LaunchKeysDescribeTheUnnamedBinary) {
  const json::Object status =
      Parse(R"({"binary_launch_path":"Game","binary_launch_path64":"Game64","launch_arguments":["-a","-b"]})");
  const LaunchRecord expected{"Game", "Game64", {"-a", "-b"}};
  ServerData fresh, merged;
  ParseGameStatus(status, fresh);
  // The merge reports a change because the fresh record does not yet hold this unnamed entry.
  EXPECT_TRUE(MergeGameStatus(status, merged));
  for (ServerData* record : {&fresh, &merged}) {
    // The count comes before the indexing, which would itself create a missing entry and hide the
    // failure.
    ASSERT_EQ(record->binaries.count(""), 1u);
    EXPECT_EQ(record->binaries[""], expected);
  }
}

TEST(GameStatus, BinariesAreReplacedOnlyByAReplyThatListsThem) {
  ServerData record;
  MergeGameStatus(Parse(R"({"binaries":{"game":{"relative_path":"g"},"tool":{"relative_path":"t"}}})"), record);
  EXPECT_EQ(record.binaries.size(), 3u);  // with the unnamed one

  // An empty install_dir equals the default, and with neither "binaries" nor a launch key the map
  // is not touched, so nothing changes.
  EXPECT_FALSE(MergeGameStatus(Parse(R"({"install_dir":""})"), record));
  EXPECT_EQ(record.binaries.size(), 3u);

  EXPECT_TRUE(MergeGameStatus(Parse(R"({"binaries":{"game":{"relative_path":"g2"}}})"), record));
  // What remains is "game" and the unnamed entry; "tool" was not in the latest list.
  EXPECT_EQ(record.binaries.size(), 2u);
  EXPECT_EQ(record.binaries["game"].relative_path, "g2");
  EXPECT_EQ(record.binaries.count("tool"), 0u);
}

TEST(GameStatus, BinariesStopAtAMemberThatIsNoObject) {
  std::map<std::string, LaunchRecord> binaries;
  // "one" is stored, the number under "two" ends the reading, and "three" is never reached, which
  // leaves one entry.
  EXPECT_FALSE(ParseBinaries(Parse(R"({"b":{"one":{"relative_path":"1"},"two":3,"three":{}}})"), "b", binaries));
  EXPECT_EQ(binaries.size(), 1u);
  EXPECT_FALSE(ParseBinaries(Parse(R"({"b":"x"})"), "b", binaries));
  EXPECT_FALSE(ParseBinaries(Parse(R"({})"), "b", binaries));
}

TEST(InstallProgress, MergesWhatDiffers) {
  InstallProgressInfo info;
  info.error = 7;
  EXPECT_TRUE(MergeInstallProgress(Parse(R"({"progress":0.5,"error":9})"), info));
  EXPECT_EQ(info.previous_error, 7);
  // Nothing differs the second time, yet previous_error still moves from 7 to 9 because it is
  // copied on each merge.
  EXPECT_FALSE(MergeInstallProgress(Parse(R"({"progress":0.5,"error":9})"), info));
  EXPECT_EQ(info.previous_error, 9);
  // A number inside a string is not converted, so progress keeps 0.5.
  EXPECT_FALSE(MergeInstallProgress(Parse(R"({"progress":"0.9"})"), info));
  EXPECT_EQ(info.progress, 0.5);

  // The number under "b" refuses the whole map, so the valid "a" is not taken either.
  EXPECT_FALSE(MergeInstallProgress(Parse(R"({"error_details":{"a":"x","b":2}})"), info));
  EXPECT_TRUE(info.error_details.empty());
  EXPECT_TRUE(MergeInstallProgress(Parse(R"({"error_details":{"a":"x"}})"), info));
  EXPECT_EQ(info.error_details.at("a"), "x");

  // Both 1e10 and 5e9 exceed 32 bits, so these values would not survive a narrower field.
  EXPECT_TRUE(MergeInstallProgress(
      Parse(R"({"download_total":[1e10,2],"size":5e9,"thresholds":[0.25],"paused":true,"state":1002})"), info));
  EXPECT_EQ(info.download_total, (std::vector<int64_t>{10000000000, 2}));
  EXPECT_EQ(info.size, 5000000000);
  EXPECT_EQ(info.state, 1002);
  EXPECT_TRUE(info.paused);
}

// A number an integer field cannot hold leaves the field as it was: clamped
// or wrapped, 4294967297 would read as 2147483647 or as 1.
TEST(InstallProgress, NumbersAFieldCannotHoldAreNotTaken) {
  InstallProgressInfo info;
  info.state = 1001;
  info.time_playable = 5;
  info.size = 7;
  info.download_total = {1, 2};
  // The state is one below the 32-bit minimum, and 1e19 lies above the 64-bit maximum of about
  // 9.2e18. In download_total the 3 would fit, but its neighbour refuses the array, so {1, 2}
  // stays.
  EXPECT_FALSE(MergeInstallProgress(Parse(R"({"state":-2147483649,"time_playable":4294967297,"error":4294967297,
                                              "size":1e19,"download_total":[3,1e19]})"),
                                    info));
  EXPECT_EQ(info.state, 1001);
  EXPECT_EQ(info.time_playable, 5);
  EXPECT_EQ(info.error, 0);
  EXPECT_EQ(info.size, 7);
  EXPECT_EQ(info.download_total, (std::vector<int64_t>{1, 2}));

  GameSession session;
  // A pid out of range is treated like a missing one and refuses the session.
  EXPECT_FALSE(ParseGameSession(Parse(R"({"pid":4294967297,"launch_path":"/x"})"), session));
  // Reply errors follow the same range rule; wrapped, this one would read as error 1.
  ParsedData reply;
  reply.Object() = Parse(R"({"error":4294967297})");
  int32_t error = 0;
  EXPECT_FALSE(ReadReplyError(reply, error)) << "read as error " << error;
}

TEST(GameSessions, PidIsRequired) {
  GameSession session;
  EXPECT_FALSE(ParseGameSession(Parse(R"({"launch_path":"/x"})"), session));
  EXPECT_TRUE(session.launch_path.empty());

  // The pid has to be present, not nonzero, so 0 is accepted.
  EXPECT_TRUE(ParseGameSession(Parse(R"({"pid":0,"launch_path":"/x"})"), session));
  EXPECT_EQ(session.pid, 0);
  EXPECT_EQ(session.launch_path, "/x");
  // The reply had no arguments, which still yields one empty string. The refused read above added
  // nothing.
  EXPECT_EQ(session.launch_arguments, std::vector<std::string>{""});

  // A new session is used because reading appends to the argument list.
  GameSession named;
  EXPECT_TRUE(json::GetGameSession(Parse(R"({"s1":{"pid":41,"launch_arguments":"-x"}})"), "s1", named));
  EXPECT_EQ(named.pid, 41);
  EXPECT_EQ(named.launch_arguments, std::vector<std::string>{"-x"});
}

TEST(GameData, TheGameBinaryIsKnownOnlyWithAStatus) {
  Corvanta::Lock::RefPtr<GameData> game(new GameData("quillhaven"));
  ServerData& status = *game->status;
  status.binaries["game"].relative_path = "named";
  status.binaries[""].relative_path = "unnamed";
  // Both binaries are filled in by hand, but no status has been reported yet, so the lookup gives
  // null.
  EXPECT_EQ(status.GetGameBinary(), nullptr);

  Corvanta::Lock::RefPtr<ServerData> reported(new ServerData);
  reported->binaries = status.binaries;
  reported->install_dir = "/games/q";
  EXPECT_TRUE(game->SetServerData(reported));
  ASSERT_NE(game->status->GetGameBinary(), nullptr);
  // The entry called "game" wins over the unnamed one, which is used once "game" has been erased.
  EXPECT_EQ(game->status->GetGameBinary()->relative_path, "named");
  game->status->binaries.erase("game");
  EXPECT_EQ(game->status->GetGameBinary()->relative_path, "unnamed");

  // A separate record with equal contents must count as no change: contents are compared, not
  // pointers.
  Corvanta::Lock::RefPtr<ServerData> same(new ServerData);
  same->binaries = game->status->binaries;
  same->install_dir = "/games/q";
  EXPECT_FALSE(game->SetServerData(same));
  EXPECT_TRUE(game->SetInstalled(true));
  EXPECT_FALSE(game->SetInstalled(true));
}

TEST(GameData, EqualityIgnoresOnlyTheKnownFlag) {
  ServerData a, b;
  b.statusKnown = true;
  EXPECT_TRUE(a == b);
  // NaN is unequal even to itself, so two records that both hold it compare as different.
  b.update_progress = NAN;
  a.update_progress = NAN;
  EXPECT_FALSE(a == b);
}

TEST(GameData, PolicyKeysIgnoreLetterCase) {
  EXPECT_EQ(GameData::PolicyKeyFor("Quillhaven"), GameData::PolicyKeyFor("QUILLHAVEN"));
  EXPECT_FALSE(GameData::PolicyKeyFor("quillhaven") == GameData::PolicyKeyFor("client"));
  EXPECT_EQ(GameData::PolicyKeyFor("x").text, "game data x");
  // The names are not a plain mirror of the types: "update" maps to the install type, and
  // "register" is not recognised.
  EXPECT_EQ(AgentOpTypeFromName("update"), OP_INSTALL);
  EXPECT_EQ(AgentOpTypeFromName("register"), OP_UNKNOWN);
  EXPECT_STREQ(InstallTypeName(INSTALL_DISK), "disk");
}

TEST(ServerData, StartsUnreferencedAndIsCountedByRefPtr) {
  auto* data = new ServerData;
  // A new object starts at zero and the first RefPtr brings it to one, so it must be handed to a
  // RefPtr to be released.
  EXPECT_EQ(data->RefCount(), 0);
  Corvanta::Lock::RefPtr<ServerData> first(data);
  {
    Corvanta::Lock::RefPtr<ServerData> second = first;
    EXPECT_EQ(data->RefCount(), 2);
    Corvanta::Lock::RefPtr<ServerData>& alias = second;
    // Assigning a pointer to itself through the alias must leave the count at 2.
    second = alias;
    EXPECT_EQ(data->RefCount(), 2);
  }
  // The inner pointer has left its scope and given up its reference.
  EXPECT_EQ(data->RefCount(), 1);
  // This drops the last reference to the first object, so the raw pointer must not be used
  // afterwards; the next check goes through the RefPtr.
  first = new ServerData;  // the old one goes
  EXPECT_EQ(first->RefCount(), 1);
}

}  // namespace
}  // namespace Agent
