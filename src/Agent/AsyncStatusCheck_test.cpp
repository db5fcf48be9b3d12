/*
 * Tests how the status check finds the Agent application, reads its port, judges the identity it
 * gets back and launches a stopped Agent. A test first shapes the files of a test install or
 * starts a process that answers on the port, then creates a check, so the check meets the finished
 * state. Results are read from return values, from the live Impl behind GetInfo, from the record
 * of launch arguments and from captured log lines. Loops over case tables reuse one install, so
 * their cases undo or overwrite what the case before them left.
 */
#include "src/Agent/AsyncStatusCheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "peers/pki/TestAuthority.h"

#include "base/log/qhav/Level.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/StrangerServer.h"

namespace Agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentInstall;

// Short waits, so an Agent that never comes up fails a test in seconds.
CheckSchedule QuickSchedule() {
  // Tries after a launch start at 300 ms and double to the 600 ms cap within a loop of about 1500
  // ms. The two pauses keep their 100 ms defaults.
  CheckSchedule s;
  s.firstTryMs = 2000;
  s.loopMs = 1500;
  s.loopFirstTryMs = 300;
  s.loopMaxTryMs = 600;
  s.lastTryMs = 600;
  return s;
}

// GoogleTest builds a new fixture object for each TEST_F, but the cases looped over inside one
// test share its install and its log.
class StatusCheckTest : public ::testing::Test {
 protected:
  // The short schedule is set before the check is handed out, so a Check() on it does not fall
  // back to the 30 second defaults.
  std::unique_ptr<AsyncStatusCheck> MakeCheck(const std::string& session = "", const std::string& locale = "enUS") {
    auto check = AsyncStatusCheck::Create("quillhaven", install_.OwnPath(), locale, session, "default");
    check->SetSchedule(QuickSchedule());
    return check;
  }
  // FindAgent leaves the last candidate in the buffer when it fails. The prefix keeps such a path
  // from comparing equal to a found one.
  std::string Found(AsyncStatusCheck& check) {
    char path[1024];
    bool found = check.FindAgent(path, sizeof path);
    return found ? std::string(path) : "not found: " + std::string(path);
  }

  AgentInstall install_;
  testing::LogLines log_;
};

TEST_F(StatusCheckTest, FindsTheAgentByOverrideBesideTheSetupOrInTheSharedFolder) {
  const std::string overrideFile = install_.Root() + "/setup/Quillhaven Setup.DEBUG";
  const std::string other = install_.Root() + "/other";
  fs::create_directories(other + "/Agent.app");
  fs::create_directories(install_.Root() + "/q/Agent/Agent.app");
  const std::string chosen = install_.Root() + "/chosen";
  fs::create_directories(chosen + "/Agent.app");
  // overrideText and mode describe the override file, agentFolder what SetAgentFolder receives;
  // expected is the full path of the bundle.
  struct Case {
    const char* name;
    std::string overrideText;  // empty: no override file
    mode_t mode;
    std::string expected;
    std::string agentFolder;  // the one the setup program was given; empty: none
  };
  // The two override keys point at different levels: agentdir=/other leads to /other/Agent.app,
  // qhavdir=/q to /q/Agent/Agent.app. The case with a given folder also has a valid agentdir,
  // which proves the order between them. Places without a bundle, and an override with mode 0666,
  // fall through to the shared data folder.
  const Case cases[] = {
      {"shared data folder", "", 0644, install_.Bundle(), ""},
      {"the folder the setup program was given comes first", "agentdir=" + other + "\n", 0644, chosen + "/Agent.app",
       chosen},
      {"a given folder without a bundle", "", 0644, install_.Bundle(), install_.Root() + "/nothing"},
      {"agentdir", "agentdir=" + other + "\n", 0644, other + "/Agent.app", ""},
      {"agentdir wins over qhavdir", "qhavdir=" + install_.Root() + "/q\r\nagentdir=" + other, 0644,
       other + "/Agent.app", ""},
      {"qhavdir", "qhavdir=" + install_.Root() + "/q\n", 0644, install_.Root() + "/q/Agent/Agent.app", ""},
      {"agentdir without a bundle", "agentdir=" + install_.Root() + "/nothing\n", 0644, install_.Bundle(), ""},
      {"override writable by others", "agentdir=" + other + "\n", 0666, install_.Bundle(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case with no override text would still find the file of the case before it.
    fs::remove(overrideFile);
    if (!c.overrideText.empty()) {
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the mode is changed.
      std::ofstream(overrideFile) << c.overrideText;
      ::chmod(overrideFile.c_str(), c.mode);
    }
    auto check = MakeCheck();
    check->SetAgentFolder(c.agentFolder);
    EXPECT_EQ(Found(*check), c.expected);
  }
  fs::remove(overrideFile);

  // Next to the setup program, under an "Apps/Quillhaven" folder of any case.
  const std::string apps = install_.Root() + "/x/apps/QUILLHAVEN/";
  // On a file system that tells case apart, these are two separate trees: the setup program sits
  // under apps/QUILLHAVEN, while the Agent exists only under Apps/Quillhaven.
  fs::create_directories(apps + "Setup.app");
  fs::create_directories(install_.Root() + "/x/Apps/Quillhaven/Agent/Agent.app");
  auto beside = AsyncStatusCheck::Create("quillhaven", apps + "Setup.app", "enUS", "", "default");
  EXPECT_EQ(Found(*beside), install_.Root() + "/x/Apps/Quillhaven/Agent/Agent.app");
}

TEST_F(StatusCheckTest, PortComesFromATrustedPortFile) {
  struct Case {
    const char* text;  // null: no file
    mode_t mode;
    int port;
    int32_t pid = 0;  // of the process it names
  };
  // 70000 is above the highest port, 65535, and -5 is below zero, so both give the default 1120.
  // Mode 0622 lets group and others write, so even a valid 4711 is ignored. A bad second line
  // costs only the pid: "4711" followed by 4294967297 keeps port 4711 and leaves pid 0.
  const Case cases[] = {
      {nullptr, 0644, 1120},
      {"", 0644, 1120},
      {"  4711\n", 0644, 4711},
      {"4711\n321\n", 0644, 4711, 321},
      {"letters", 0644, 1120},
      {"70000", 0644, 1120},
      {"-5", 0644, 1120},
      {"4711", 0622, 1120},
      // Numbers beyond an int name nothing; cut to 32 bits they would name
      // port 4711 and process 1.
      {"4294971007\n", 0644, 1120},
      {"4711\n4294967297\n", 0644, 4711, 0},
      {"4711\n99999999999999999999\n", 0644, 4711, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    fs::remove(install_.PortFile());
    if (c.text) {
      std::ofstream(install_.PortFile()) << c.text;
      ::chmod(install_.PortFile().c_str(), c.mode);
    }
    auto check = MakeCheck();
    // ReadPort has to run before the next line, since it also fills portFilePid, which starts at
    // 0.
    EXPECT_EQ(check->ReadPort(), c.port);
    EXPECT_EQ(check->GetInfo().portFilePid, c.pid);
  }
}

// Both files hold valid text and would be followed if this user owned them; the change of owner
// alone makes the check fall back to the default port and the shared bundle.
TEST_F(StatusCheckTest, FilesOfAnotherUserSteerNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  constexpr uid_t kStranger = 4242;
  std::ofstream(install_.PortFile()) << "4711\n";
  ASSERT_EQ(::chown(install_.PortFile().c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(MakeCheck()->ReadPort(), kDefaultAgentPort);

  const std::string other = install_.Root() + "/other";
  fs::create_directories(other + "/Agent.app");
  const std::string overrideFile = install_.Root() + "/setup/Quillhaven Setup.DEBUG";
  std::ofstream(overrideFile) << "agentdir=" << other << "\n";
  ASSERT_EQ(::chown(overrideFile.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(Found(*MakeCheck()), install_.Bundle());
}

TEST_F(StatusCheckTest, ABundleWhereOthersCouldPutOrReplaceItIsNotTaken) {
  // Next to the setup program, which wins over the shared data folder.
  const std::string x = install_.Root() + "/x";
  const std::string agentFolder = x + "/Apps/Quillhaven/Agent";
  const std::string bundle = agentFolder + "/Agent.app";
  fs::create_directories(bundle);
  fs::create_directories(x + "/Apps/Quillhaven/Setup.app");
  constexpr uid_t kStranger = 4242;
  // An owner of 0 means the folder's owner is left alone. A case that is not taken expects the
  // shared data folder's bundle instead.
  struct Case {
    const char* name;
    std::string path;  // the folder changed; empty: none
    mode_t mode;
    uid_t owner;
    bool taken;
    mode_t rootMode = 0755;  // of the install's root, above them all
  };
  // What counts is whether someone else could swap the bundle. The sticky bit in 01777 keeps users
  // from renaming or deleting entries they don't own, so that folder passes where 0777 fails. With
  // the root at 0700 others can't reach the 0777 folder below it, so that passes too.
  const Case cases[] = {
      {"folders of this user only", "", 0755, 0, true},
      {"a folder above writable by all", x, 0777, 0, false},
      {"the bundle's folder writable by its group", agentFolder, 0775, 0, false},
      {"the bundle writable by all", bundle, 0777, 0, false},
      {"a sticky folder above", x, 01777, 0, true},
      {"writable by all below a folder no one else may enter", x, 0777, 0, true, 0700},
      {"another user's folder above", x, 0755, kStranger, false},
      {"another user's bundle", bundle, 0755, kStranger, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips before anything is changed, so there is nothing to restore.
    if (c.owner != 0 && ::geteuid() != 0) continue;  // giving a folder away takes root
    // Set for each case, so the 0700 of one does not carry over and shield the folders of the
    // next.
    ASSERT_EQ(::chmod(install_.Root().c_str(), c.rootMode), 0);
    if (!c.path.empty()) {
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
      if (c.owner) {
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
      }
    }
    auto check = AsyncStatusCheck::Create("quillhaven", x + "/Apps/Quillhaven/Setup.app", "enUS", "", "default");
    EXPECT_EQ(Found(*check), c.taken ? bundle : install_.Bundle());
    if (!c.path.empty()) {
      ::chmod(c.path.c_str(), 0755);
      // Ownership goes back as well as the mode, or the stranger's folder would make later cases
      // fail for the wrong reason.
      if (c.owner) {
        ASSERT_EQ(::chown(c.path.c_str(), ::geteuid(), ::getegid()), 0);
      }
    }
  }
}

// The session ends up as the Agent's "s1", not the "from-setup" given to Create: the handshake
// replaces it.
TEST_F(StatusCheckTest, HandshakeWithARunningAgent) {
  ASSERT_GT(install_.Start({"--version=1.2.3", "--token=0123456789abcdef0123456789abcdef", "--session=s1"}), 0);
  auto check = MakeCheck("from-setup");
  ASSERT_TRUE(check->Check());
  const auto& info = check->GetInfo();
  EXPECT_STREQ(info.version, "1.2.3");
  EXPECT_STREQ(info.authorization, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(info.session, "s1");
  EXPECT_EQ(info.userId, std::to_string(::geteuid()));
  EXPECT_EQ(info.port, install_.Port());
  EXPECT_EQ(check->GetStatus(), kCheckIdle);
  EXPECT_TRUE(info.connected);
  // A launch by the check passes --locale, so its absence shows that the running Agent was used.
  EXPECT_EQ(install_.LaunchRecord().find("--locale"), std::string::npos) << "nothing was launched";
}

TEST_F(StatusCheckTest, IdentityValuesThatDoNotFitAreRefusedOrIgnored) {
  struct Case {
    std::vector<std::string> options;
    bool succeeds;
    size_t tokenLength;  // of the token taken
  };
  // The limits are the Impl buffers less their closing null. A version of 31 characters fits
  // version[32], while 32 fail the handshake. A token of 33 does not fit authorization[33], but it
  // is just left out and the handshake succeeds without one. A user id must be present, yet 4242
  // is accepted.
  const Case cases[] = {
      {{"--version=" + std::string(31, 'v')}, true, 32},
      {{"--version=" + std::string(32, 'v')}, false, 0},
      {{"--token=" + std::string(33, 't')}, true, 0},
      {{"--no-token"}, true, 0},
      // Without a user id nobody can tell whose Agent it is.
      {{"--no-user-id"}, false, 0},
      {{"--user-id=4242"}, true, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    pid_t pid = install_.Start(c.options);
    ASSERT_GT(pid, 0);
    auto check = AsyncStatusCheck::Create("quillhaven", install_.OwnPath(), "enUS", "", "default");
    EXPECT_EQ(check->QueryAgent(2000), c.succeeds);
    EXPECT_EQ(std::strlen(check->GetInfo().authorization), c.tokenLength);
    // The Agent is stopped before the next case, so that the next handshake meets the one started
    // with its own options.
    install_.Stop(pid);
  }
}

TEST_F(StatusCheckTest, OnlyTheProcessThatOwnsThePortIsBelieved) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  // Both claim pid 1. In the first case the port file gives no pid to compare with, so the claim
  // has to be refused by other means.
  const Case cases[] = {
      {"claims another pid", {"--claim-pid=1", "--no-portfile-pid"}},
      {"port file names another process", {"--claim-pid=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = install_.Start(c.options);
    ASSERT_GT(pid, 0);
    auto check = MakeCheck();
    EXPECT_FALSE(check->QueryAgent(2000));
    // A failed try leaves the querying status in place; kCheckIdle would mean success.
    EXPECT_EQ(check->GetStatus(), kCheckQuerying);
    EXPECT_TRUE(log_.Has("Agent on port")) << "the refusal is logged";
    install_.Stop(pid);
  }
}

// Before the Agent's first start nothing listens on its port: an ordinary
// state, said as what it is.
TEST_F(StatusCheckTest, NothingListeningOnThePortIsSaidAsSuch) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the system picks a free one, which getsockname then reports. The
  // socket never listens and is closed before the check runs, so a connection there is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::ofstream(install_.PortFile()) << port << "\n";
  auto check = MakeCheck();
  EXPECT_FALSE(check->QueryAgent(500));
  EXPECT_EQ(log_.Level("Nothing listens on Agent port " + port), qhav::log::LEVEL_INFO);
  EXPECT_FALSE(log_.Has("Agent port " + port + " is not held")) << "it is nobody's, not another user's";
}

TEST_F(StatusCheckTest, AnAgentRunByAnotherUserIsNotBelieved) {
  if (!testing::StrangerServer::Available()) GTEST_SKIP() << "running the Agent as another user takes root";
  // A signed copy of the Agent in another user's folder, run by that user,
  // claiming to be root's: the port file beside the real bundle names its
  // port, as after the real Agent left it.
  const std::string folder = testing::StrangerServer::MakeFolder();
  const std::string bundle = folder + "/Agent.app";
  fs::copy(install_.Bundle(), bundle, fs::copy_options::recursive);
  // The copy carries a valid signature, so the refusal below rests on the user who holds the port,
  // not on the program.
  ASSERT_TRUE(peers::SignBundle(bundle, install_.Signer()));
  const pid_t pid = testing::StrangerServer::Spawn({bundle + "/Contents/MacOS/Agent", "--user-id=0"});
  ASSERT_GT(pid, 0);
  std::string portText;
  // Waits up to 3000 times 10 ms, about 30 seconds. The closing newline marks a complete line;
  // without that test a half-written port number could be read.
  for (int i = 0; i < 3000 && (portText.empty() || portText.back() != '\n'); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(folder + "/Agent.dat");
    portText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int port = std::atoi(portText.c_str());
  ASSERT_GT(port, 0);
  std::ofstream(install_.PortFile()) << port << "\n";
  auto check = MakeCheck();
  EXPECT_FALSE(check->QueryAgent(2000));
  EXPECT_FALSE(check->GetInfo().connected);
  EXPECT_TRUE(log_.Has("Agent port " + std::to_string(port) + " is not held by user 0"));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(folder);
}

TEST_F(StatusCheckTest, AnEndlessIdentityIsCutAtTheCap) {
  // Run as this user: its socket is the Agent's user's, so only the cap can stop it.
  testing::StrangerServer flood("flood", "0", 30, false);
  ASSERT_TRUE(flood.Ready());
  std::ofstream(install_.PortFile()) << flood.Port() << "\n";
  auto check = MakeCheck();
  // The 10 second time-out leaves room for the cap to be reached first.
  EXPECT_FALSE(check->QueryAgent(10000));
  // What the server got out before the client hung up: the cap and what
  // the socket buffers hold, far below the gigabyte it offered.
  const std::string sent = flood.AwaitLine("sent ");
  ASSERT_FALSE(sent.empty());
  // Skips the five characters of "sent " to reach the number; the limit is 32 MiB, or 33554432
  // bytes.
  EXPECT_LT(std::atoll(sent.c_str() + 5), 32ll << 20) << sent;
}

TEST_F(StatusCheckTest, AnUnsignedProgramOnThePortIsNotBelieved) {
  // The very process that owns the port and names itself, but its program
  // is not the signed Agent.
  install_.Tamper();
  // Started after the tampering, so the process on the port runs the altered program.
  pid_t pid = install_.Start();
  ASSERT_GT(pid, 0);
  auto check = MakeCheck();
  EXPECT_FALSE(check->QueryAgent(2000));
  EXPECT_TRUE(log_.Has("Agent program '")) << "the refusal is logged";
  EXPECT_FALSE(check->GetInfo().connected);
  install_.Stop(pid);
}

TEST_F(StatusCheckTest, TheHandshakeFollowsNoRedirect) {
  pid_t pid = install_.Start({"--http=redirect"});
  ASSERT_GT(pid, 0);
  auto check = MakeCheck();
  EXPECT_FALSE(check->QueryAgent(2000));
  // A followed redirect would add a second request to this record.
  EXPECT_EQ(install_.Requests(), "http GET /agent\n");
  install_.Stop(pid);
}

TEST_F(StatusCheckTest, LaunchesAStoppedAgentWithOneArgument) {
  auto check = MakeCheck("abc", "deDE");
  ASSERT_TRUE(check->Check());
  // One argument with its pieces on lines of their own.
  EXPECT_EQ(install_.LaunchRecord(), "--locale=deDE\n--session=abc\n");
  // The pid starts at -1, so a positive one shows it was filled in during the check.
  EXPECT_GT(check->GetInfo().pid, 0);
  EXPECT_EQ(check->GetStatus(), kCheckIdle);
}

// A session with a line break is dropped whole, not trimmed: neither "abc" nor "--evil" reaches
// the Agent.
TEST_F(StatusCheckTest, LaunchArgumentsCarryNoForeignLines) {
  auto check = MakeCheck("abc\n--evil", "enUS");
  ASSERT_TRUE(check->Check());
  EXPECT_EQ(install_.LaunchRecord(), "--locale=enUS\n");
}

TEST_F(StatusCheckTest, ATamperedAgentIsNotStarted) {
  install_.Tamper();
  auto check = MakeCheck();
  EXPECT_FALSE(check->Check());
  EXPECT_EQ(check->GetStatus(), kCheckLaunchFailed);
  EXPECT_TRUE(log_.Has("Code sign verification failed for Agent, err="));
  EXPECT_TRUE(log_.Has("Failed to start Agent"));
  // The empty record shows that the signature is checked before the program is started.
  EXPECT_EQ(install_.LaunchRecord(), "");
}

TEST_F(StatusCheckTest, NoAgentAnywhere) {
  fs::remove_all(install_.Bundle());
  auto check = MakeCheck();
  EXPECT_FALSE(check->Check());
  EXPECT_EQ(check->GetStatus(), kCheckNoAgent);
  EXPECT_TRUE(log_.Has("No Agent found"));
  // The shared data folder is the last place tried, so its path is what remains in the buffer.
  EXPECT_EQ(Found(*check), "not found: " + install_.Bundle());
}

// The launch itself works, so the status stays kCheckQuerying rather than kCheckLaunchFailed.
// After it come about 100 ms of pause, 1500 ms of loop and a last try of 600 ms.
TEST_F(StatusCheckTest, AnAgentThatNeverAnswersFailsInBoundedTime) {
  install_.SetOptions({"--http=silent"});
  auto check = MakeCheck();
  EXPECT_FALSE(check->Check());
  EXPECT_EQ(check->GetStatus(), kCheckQuerying);
  EXPECT_TRUE(log_.Has("Failed to communicate with Agent after launch, attempts="));
  EXPECT_NE(install_.LaunchRecord(), "") << "it was launched";
}

// The bundle is present and intact, so the earlier Stop() is what prevents the launch.
TEST_F(StatusCheckTest, StopEndsTheCheckWithoutALaunch) {
  auto check = MakeCheck();
  check->Stop();
  EXPECT_FALSE(check->Check());
  EXPECT_EQ(install_.LaunchRecord(), "");
}

}  // namespace
}  // namespace Agent
