// End-to-end: a child program installs the crash reporter and crashes for real;
// the report file it leaves and what the reporter stand-in was given are checked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/debug/CrashReportFile.h"
#include "base/debug/testsupport/CrashChildRun.h"
#include "peers/pki/TestAuthority.h"
#include "peers/reporter/ReporterBundle.h"

namespace Corvanta::Debug {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;
using testing::RunChild;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of one record of the report.
std::string Record(const std::string& report, const std::string& key) {
  std::string open = "<" + key + ":>\r\n", close = "\r\n<:" + key + ">\r\n\r\n";
  size_t start = report.find(open);
  if (start == std::string::npos) return "<missing>";
  start += open.size();
  size_t end = report.find(close, start);
  return end == std::string::npos ? "<unterminated>" : report.substr(start, end - start);
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qh-crash-XXXXXX";
    root_ = mkdtemp(pattern);
    // The reporter may run as another user, who must reach the report.
    chmod(root_.c_str(), 0755);
    authority_ = std::make_unique<peers::TestAuthority>(root_ + "/pki", "Maker");
    signer_ = authority_->IssueSigner("signer", "Corvanta Entertainment, Inc.");
    fs::create_directories(root_ + "/reporter");
    reporter_ = peers::MakeReporterBundle(root_ + "/reporter",
                                          std::string(QH_BINARY_DIR) + "/" + peers::kReporterProgram, signer_);
    ASSERT_FALSE(reporter_.empty());
    program_ = root_ + "/Setup.app/Contents/MacOS/Setup";
    fs::create_directories(fs::path(program_).parent_path());
    fs::copy_file(std::string(QH_BINARY_DIR) + "/base/debug/debug_crash_child", program_);
  }
  void TearDown() override { fs::remove_all(root_); }

  ChildRun Crash(const std::string& scenario, const std::vector<std::string>& attachments = {},
                 const std::vector<std::string>& environment = {}, int signal = 0, rlim_t stackLimit = 0) {
    std::vector<std::string> argv{program_, scenario, reporter_, authority_->CertificateFile()};
    argv.insert(argv.end(), attachments.begin(), attachments.end());
    return RunChild(argv, environment, signal, stackLimit);
  }

  std::vector<fs::path> Reports() const {
    std::vector<fs::path> found;
    if (!fs::exists(root_ + "/Errors")) return found;
    for (const auto& entry : fs::directory_iterator(root_ + "/Errors")) found.push_back(entry.path());
    return found;
  }

  std::string root_, reporter_, program_;
  std::unique_ptr<peers::TestAuthority> authority_;
  peers::TestAuthority::Leaf signer_;
};

struct CrashCase {
  const char* scenario;
  const char* name;
  const char* reasonStart;
  const char* function;  // must be named by a frame of the crashed thread
  bool innermost;        // ... by its innermost frame
};

class CrashScenarioTest : public CrashTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashScenarioTest, WritesTheReportAndHandsItToTheReporter) {
  const CrashCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (std::string(c.scenario) == "allocator-lock") GTEST_SKIP() << "the sanitizer's allocator has no such lock";
#endif
  ChildRun run = Crash(c.scenario);
  ASSERT_TRUE(run.exited) << run.output << " signal " << run.signal;
  EXPECT_EQ(run.exitStatus, 1) << run.output;

  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << run.output;
  std::string name = reports[0].filename().string();
  EXPECT_EQ(name.size(), std::string("2024-03-05 09.07.03 Crash.txt").size()) << name;
  EXPECT_TRUE(name.ends_with(" Crash.txt")) << name;
  std::string report = Slurp(reports[0]);

  EXPECT_EQ(Record(report, "Auditrix.ProjectId"), "127");
  EXPECT_EQ(Record(report, "Application"), "Setup");
  EXPECT_EQ(Record(report, "Auditrix.Module"), "Bootstrapper");
  EXPECT_EQ(Record(report, "Auditrix.BuildNumber"), "Bootstrapper 1.2.3");
  EXPECT_EQ(Record(report, "Auditrix.Platform"), "All Mac");
  EXPECT_EQ(Record(report, "Auditrix.IssueType"), "Exception");
  EXPECT_EQ(Record(report, "Auditrix.Priority"), "None");

  std::string hash = Record(report, "Auditrix.HashBlock");
  std::istringstream lines(hash);
  std::string platform, crashName, reason, rule, header, first;
  std::getline(lines, platform);
  std::getline(lines, crashName);
  std::getline(lines, reason);
  std::getline(lines, rule);
  std::getline(lines, header);
  std::getline(lines, first);
  EXPECT_EQ(platform, "Mac");
  EXPECT_EQ(crashName, c.name);
  EXPECT_TRUE(reason.starts_with(c.reasonStart)) << reason;
  EXPECT_EQ(rule, std::string(80, '='));
  EXPECT_TRUE(header.starts_with("Thread 0x")) << header;
  if (c.innermost)
    EXPECT_NE(first.find(c.function), std::string::npos) << hash;
  else
    EXPECT_NE(hash.find(c.function), std::string::npos) << hash;
  EXPECT_NE(first.find("\"Setup\"") == std::string::npos && c.innermost, true) << first;

  EXPECT_EQ(Record(report, "Auditrix.Summary"), reason + "\n");
  std::string assertion = Record(report, "Auditrix.Assertion");
  EXPECT_TRUE(assertion.starts_with(reason + "\n" + header + "\n")) << assertion;
  // Every thread is listed, the crashed one among them; then the images.
  EXPECT_NE(report.find("\"Exception Handl\""), std::string::npos);
  std::string modules = Record(report, "Auditrix.DebugModules");
  EXPECT_NE(modules.find("\"Setup\""), std::string::npos) << modules;
  EXPECT_NE(modules.find("libc.so"), std::string::npos) << modules;
  EXPECT_NE(report.find("rip : 0x"), std::string::npos);

  // The reporter got the report path and "-simple", and read the file.
  EXPECT_NE(run.output.find("arg 1: " + reports[0].string() + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("arg 2: -simple\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("report bytes=" + std::to_string(report.size()) + " readable=yes"), std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashScenarioTest,
    ::testing::Values(
        CrashCase{"null-write", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000", "CrashByNullWrite", true},
        CrashCase{"abort", "SIGABRT", "Aborted", "CrashByAbort", false},
        CrashCase{"stack-overflow", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x", "CrashByRecursion", true},
        CrashCase{"second-thread", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000", "CrashOnSecondThread", true},
        CrashCase{"allocator-lock", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000", "CrashWhileAllocatorLocked",
                  true},
        CrashCase{"terminate", "std::runtime_error", "the disc was ejected", "ThrowUncaught()", false},
        // Another thread holds the dynamic loader's lock, which the report never waits for.
        CrashCase{"loader-lock", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000", "CrashWhileLoaderLocked",
                  true},
        CrashCase{"dlopen-loop", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000", "CrashWhileLoading", true},
        // A report of many threads is written whole within the crashed thread's bounded wait.
        CrashCase{"many-threads", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000000", "CrashWithManyThreads", true},
        // Every kind of thread that never installed the handlers has a signal stack too: one of the
        // thread library, a pool worker, a raw POSIX thread, a std::thread and one a library started.
        // (Their guard pages make the fault a protection failure.)
        CrashCase{"thread-stack-overflow", "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x", "CrashByRecursion", true},
        CrashCase{"overflow-pool-worker", "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x", "CrashByRecursion", true},
        CrashCase{"overflow-raw-thread", "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x", "CrashByRecursion", true},
        CrashCase{"overflow-std-thread", "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x", "CrashByRecursion", true},
        CrashCase{"overflow-glib-thread", "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x", "CrashByRecursion", true}),
    [](const auto& info) {
      std::string name = info.param.scenario;
      std::erase(name, '-');
      return name;
    });

// The frame lines of one thread's backtrace in a report: everything after its
// header line up to the next empty line.
std::vector<std::string> FrameLinesAfter(const std::string& text, size_t header) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(text.find('\n', header) + 1));
  for (std::string line; std::getline(in, line) && !line.empty() && !line.starts_with("Thread 0x");)
    lines.push_back(line);
  return lines;
}

// The unframed list of every thread, between the assertion and the modules.
std::string ThreadList(const std::string& report) {
  size_t start = report.find("<:Auditrix.Assertion>\r\n\r\n");
  size_t end = report.find("<Auditrix.DebugModules:>");
  if (start == std::string::npos || end == std::string::npos) return "";
  start += std::string("<:Auditrix.Assertion>\r\n\r\n").size();
  return report.substr(start, end - start);
}

// The classic overflow of the main thread goes far deeper than a walk can
// step through frame by frame in the report's time, whatever the limit: the
// report is whole, the reporter starts, and the backtrace keeps both ends.
TEST_F(CrashTest, AMainThreadOverflowIsReportedWholeUnderAnyStackLimit) {
  for (rlim_t limit : {rlim_t(128) << 20, RLIM_INFINITY}) {
    fs::remove_all(root_ + "/Errors");
    std::string label = limit == RLIM_INFINITY ? "unlimited" : "128 MiB";
    ChildRun run = Crash("stack-overflow", {}, {}, 0, limit);
    ASSERT_TRUE(run.exited) << label << " signal " << run.signal << run.output;
    EXPECT_EQ(run.exitStatus, 1) << label << run.output;
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << label << run.output;
    std::string report = Slurp(reports[0]);
    EXPECT_NE(run.output.find("report bytes=" + std::to_string(report.size()) + " readable=yes"), std::string::npos)
        << label << run.output;
    EXPECT_NE(report.find("rip : 0x"), std::string::npos) << label;

    std::string hash = Record(report, "Auditrix.HashBlock");
    size_t header = hash.find("Thread 0x");
    ASSERT_NE(header, std::string::npos) << label << hash;
    std::vector<std::string> frames = FrameLinesAfter(hash, header);
    ASSERT_EQ(frames.size(), 101u) << label << hash;  // 100 frames and the gap between their ends
    EXPECT_NE(frames[0].find("CrashByRecursion"), std::string::npos) << label << hash;
    EXPECT_TRUE(frames[25].starts_with("...<skipped ")) << label << hash;
    // The outermost frames are the program's start, so the walk reached the end of the stack.
    EXPECT_NE(hash.find(" main"), std::string::npos) << label << hash;
    EXPECT_NE(frames.back().find("_start"), std::string::npos) << label << hash;
    // The walk counts every frame: the last index tells the depth.
    unsigned last = std::stoul(frames.back());
    EXPECT_GT(last, 100000u) << label << frames.back();
    // The crashed thread's walk serves the assertion and the thread list too.
    std::string assertion = Record(report, "Auditrix.Assertion");
    EXPECT_EQ(assertion.substr(assertion.find("Thread 0x")), hash.substr(header)) << label;
    std::string threads = ThreadList(report);
    std::string headerLine = hash.substr(header, hash.find('\n', header) - header);
    size_t listed = threads.find(headerLine + "\n");
    ASSERT_NE(listed, std::string::npos) << label << threads;
    std::vector<std::string> listedFrames = FrameLinesAfter(threads, listed);
    ASSERT_EQ(listedFrames.size(), 51u) << label << threads;
    EXPECT_EQ(listedFrames[0], frames[0]) << label;
    EXPECT_EQ(listedFrames.back(), frames.back()) << label;
  }
}

// A recursion with no cycle to pass over, deeper than a walk may step: the
// report is whole and in time, and every backtrace of the crashed thread says
// that its walk was cut, showing only the innermost frames, which are true,
// rather than frames from mid-stack in place of the outermost.
TEST_F(CrashTest, AWalkCutAtItsBoundSaysSo) {
  for (rlim_t limit : {rlim_t(128) << 20, RLIM_INFINITY}) {
    fs::remove_all(root_ + "/Errors");
    std::string label = limit == RLIM_INFINITY ? "unlimited" : "128 MiB";
    ChildRun run = Crash("uneven-overflow", {}, {}, 0, limit);
    ASSERT_TRUE(run.exited) << label << " signal " << run.signal << run.output;
    EXPECT_EQ(run.exitStatus, 1) << label << run.output;
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << label << run.output;
    std::string report = Slurp(reports[0]);
    EXPECT_NE(run.output.find("report bytes=" + std::to_string(report.size()) + " readable=yes"), std::string::npos)
        << label << run.output;

    std::string hash = Record(report, "Auditrix.HashBlock");
    size_t header = hash.find("Thread 0x");
    ASSERT_NE(header, std::string::npos) << label << hash;
    std::vector<std::string> frames = FrameLinesAfter(hash, header);
    ASSERT_EQ(frames.size(), 26u) << label << hash;
    for (size_t i = 0; i < 25; ++i) {
      EXPECT_EQ(std::stoul(frames[i]), i) << label << frames[i];
      EXPECT_NE(frames[i].find("RecurseUnevenly"), std::string::npos) << label << frames[i];
    }
    EXPECT_TRUE(frames[25].starts_with("...<stack walk cut after ") && frames[25].ends_with(" frames>..."))
        << label << hash;
    std::string assertion = Record(report, "Auditrix.Assertion");
    EXPECT_EQ(assertion.substr(assertion.find("Thread 0x")), hash.substr(header)) << label;
    std::string threads = ThreadList(report);
    std::string headerLine = hash.substr(header, hash.find('\n', header) - header);
    size_t listed = threads.find(headerLine + "\n");
    ASSERT_NE(listed, std::string::npos) << label << threads;
    std::vector<std::string> listedFrames = FrameLinesAfter(threads, listed);
    EXPECT_EQ(listedFrames, frames) << label << threads;
  }
}

// Many more threads than any fixed table: each one is stopped (so it has
// frames) and listed, the crashed one among them.
TEST_F(CrashTest, EveryThreadIsStoppedAndListed) {
  ChildRun run = Crash("thousand-threads");
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  size_t at = run.output.find("threads ");
  ASSERT_NE(at, std::string::npos) << run.output;
  int expected = std::stoi(run.output.substr(at + 8));
  EXPECT_GT(expected, 1000);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << run.output;
  std::string report = Slurp(reports[0]);
  EXPECT_NE(run.output.find("report bytes=" + std::to_string(report.size()) + " readable=yes"), std::string::npos);
  std::string threads = ThreadList(report);
  int listed = 0, walked = 0;
  for (size_t header = threads.find("Thread 0x"); header != std::string::npos;
       header = threads.find("Thread 0x", header + 1)) {
    ++listed;
    std::vector<std::string> frames = FrameLinesAfter(threads, header);
    if (!frames.empty() && frames[0].find(" 0x00000000 ") == std::string::npos) ++walked;
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(walked, expected);
  std::string hash = Record(report, "Auditrix.HashBlock");
  size_t header = hash.find("Thread 0x");
  ASSERT_NE(header, std::string::npos) << hash;
  EXPECT_NE(hash.find("CrashAmongAThousandThreads"), std::string::npos) << hash;
  std::string headerLine = hash.substr(header, hash.find('\n', header) - header);
  EXPECT_NE(threads.find(headerLine + "\n"), std::string::npos) << headerLine;
}

// A thread that takes no signal cannot be stopped, so its stack cannot be
// walked: it is listed by its header alone.
TEST_F(CrashTest, AThreadThatCannotBeWalkedIsListedWithoutFrames) {
  ChildRun run = Crash("unstoppable-thread");
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << run.output;
  std::string threads = ThreadList(Slurp(reports[0]));
  size_t header = threads.find(" \"Unstoppable\"\n");
  ASSERT_NE(header, std::string::npos) << threads;
  EXPECT_EQ(FrameLinesAfter(threads, threads.rfind("Thread 0x", header)), std::vector<std::string>{}) << threads;
  EXPECT_EQ(threads.find(" 0x00000000 "), std::string::npos) << threads;
}

TEST_F(CrashTest, TheUsersDisableExceptionHandlerIsReadInEveryForm) {
  struct Case {
    const char* element;
    bool disabled;
  } cases[] = {{"<true/>", true},
               {"<integer>1</integer>", true},
               {"<string>YES</string>", true},
               {"<string>true</string>", true},
               {"<false/>", false},
               {"<string>NO</string>", false}};
  std::string config = root_ + "/config";
  fs::create_directories(config);
  for (const Case& c : cases) {
    fs::remove_all(root_ + "/Errors");
    std::ofstream(config + "/quillhaven.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>DisableExceptionHandler</key>" << c.element << "</dict></plist>\n";
    ChildRun run = Crash("null-write", {}, {"XDG_CONFIG_HOME=" + config});
    if (c.disabled) {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own handler takes the fault there
      EXPECT_EQ(run.signal, SIGSEGV) << c.element << run.output;
#endif
      EXPECT_TRUE(Reports().empty()) << c.element;
    } else {
      EXPECT_EQ(run.exitStatus, 1) << c.element << run.output;
      EXPECT_EQ(Reports().size(), 1u) << c.element;
    }
  }
}

// Races that a single run may miss: each run must give exactly one report.
TEST_F(CrashTest, EveryRunOfARacingCrashGivesOneReport) {
  struct Case {
    const char* scenario;  // two threads faulting at once; threads busy in the loader
    int runs;
  } cases[] = {{"two-threads", 12}, {"dlopen-loop", 6}};
  for (const Case& c : cases) {
    for (int i = 0; i < c.runs; ++i) {
      fs::remove_all(root_ + "/Errors");
      ChildRun run = Crash(c.scenario);
      ASSERT_TRUE(run.exited) << c.scenario << " run " << i << " signal " << run.signal << run.output;
      EXPECT_EQ(run.exitStatus, 1) << c.scenario << run.output;
      auto reports = Reports();
      ASSERT_EQ(reports.size(), 1u) << c.scenario << " run " << i << run.output;
      EXPECT_NE(Record(Slurp(reports[0]), "Auditrix.HashBlock").find("Crash"), std::string::npos);
      EXPECT_NE(run.output.find("reporter done"), std::string::npos) << c.scenario << run.output;
    }
  }
}

TEST_F(CrashTest, AFaultSignalSentByAnotherProcessNamesItsSender) {
  ChildRun run = Crash("spin", {}, {}, SIGSEGV);
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << run.output;
  std::string hash = Record(Slurp(reports[0]), "Auditrix.HashBlock");
  std::string pid = std::to_string(getpid());
  EXPECT_TRUE(
      hash.starts_with("Mac\nSIGSEGV\nSegmentation fault sent by pid " + pid + " from qhdebug_tests[" + pid + "]\n"))
      << hash;
}

TEST_F(CrashTest, StopRequestsEndTheProcessWithoutAReport) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    ChildRun run = Crash("wait", {}, {}, signal);
    EXPECT_FALSE(run.exited) << run.output;
    EXPECT_EQ(run.signal, signal);
    EXPECT_TRUE(Reports().empty()) << strsignal(signal);
  }
}

TEST_F(CrashTest, AnAbortFromOutsideShowsAHungMainThreadAndNoThreadOfAResponsiveOne) {
  struct Case {
    const char* scenario;
    const char* name;
    bool showsMain;
  } cases[] = {{"wait", "SIGABRT [HANG]", true}, {"spin", "SIGABRT", false}};
  for (const Case& c : cases) {
    fs::remove_all(root_ + "/Errors");
    ChildRun run = Crash(c.scenario, {}, {}, SIGABRT);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << c.scenario << run.output;
    std::string hash = Record(Slurp(reports[0]), "Auditrix.HashBlock");
    std::string sender = "from qhdebug_tests[" + std::to_string(getpid()) + "]";
    EXPECT_TRUE(hash.starts_with("Mac\n" + std::string(c.name) + "\nAborted " + sender + "\n")) << hash;
    std::string rule = std::string(80, '=') + "\n";
    std::string after = hash.substr(hash.find(rule) + rule.size());
    if (c.showsMain)
      EXPECT_TRUE(after.starts_with("Thread 0x") && after.find("\"Setup\"") != std::string::npos) << after;
    else
      EXPECT_EQ(after, "") << c.scenario;
  }
}

TEST_F(CrashTest, TheCallbacksAnswerDecidesWhatFollows) {
  struct Case {
    const char* scenario;
    int exitStatus;  // -1: ended by the signal below
    int signal;
    const char* output;
  } cases[] = {
      {"answer-positive", 7, 0, "previous action\n"},  // a fault goes to the action installed before
      {"answer-negative", -1, SIGSEGV, ""},            // a fault takes its default course
      {"answer-zero", 0, 0, "continued\n"},            // a sent signal is done with
  };
  for (const Case& c : cases) {
    ChildRun run = Crash(c.scenario);
    if (c.exitStatus >= 0)
      EXPECT_EQ(run.exitStatus, c.exitStatus) << c.scenario << run.output;
    else
      EXPECT_EQ(run.signal, c.signal) << c.scenario << run.output;
    EXPECT_NE(run.output.find(std::string("ready\n") + c.output), std::string::npos) << c.scenario << run.output;
  }
}

// The crashed thread waits while the report is written: one that stops
// writing, or one that never stops, still lets the process end.
TEST_F(CrashTest, AReportWriterThatNeverFinishesStillLetsTheProcessEnd) {
  for (const char* scenario : {"writer-hangs", "writer-writes-forever"}) {
    ChildRun run = Crash(scenario);
    EXPECT_TRUE(run.exited) << scenario << " signal " << run.signal << run.output;
    EXPECT_EQ(run.exitStatus, 1) << scenario << run.output;
    EXPECT_EQ(run.output.find("writer done"), std::string::npos) << scenario << run.output;
  }
}

// A report that takes long but goes on writing (thousands of threads on a
// busy machine) is waited for to its end, longer than a silent writer is.
TEST_F(CrashTest, AReportThatKeepsWritingIsWaitedForToItsEnd) {
  ChildRun run = Crash("writer-writes-slowly");
  EXPECT_NE(run.output.find("writer done\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.signal, SIGSEGV) << run.output;  // the writer's answer: the fault's default course
}

TEST_F(CrashTest, AttachmentsFollowTheReportPathAsArgumentsOfTheirOwn) {
  ChildRun run = Crash("null-write", {"/var/log/one.log", "/var/log/two words.log"});
  EXPECT_NE(run.output.find("arg 3: -attachment /var/log/one.log\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("arg 4: -attachment /var/log/two words.log\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("arg 5:"), std::string::npos) << run.output;
}

TEST_F(CrashTest, AReporterThatFailsItsSignatureCheckIsNotStartedButTheReportIsWritten) {
  std::ofstream(reporter_ + "/Contents/MacOS/Corvanta Error", std::ios::app) << "tampered";
  ChildRun run = Crash("null-write");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("reporter problem:"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("reporter uid="), std::string::npos) << run.output;
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(CrashTest, AnElevatedProgramStartsTheReporterAsTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ChildRun run = Crash("null-write", {}, {"PKEXEC_UID=65534"});
  EXPECT_NE(run.output.find("reporter uid=65534\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("readable=yes"), std::string::npos) << run.output;
}

TEST_F(CrashTest, TheReporterInheritsNoDescriptorOfTheProgram) {
  ChildRun run = Crash("held-file");
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_NE(run.output.find("reporter fds:\n"), std::string::npos) << run.output;
}

// Links planted where the reports go: under the names the next reports will
// take, at the log files' names, and in place of the "Errors" folder.
class PlantedLinkTest : public CrashTest {
 protected:
  void SetUp() override {
    CrashTest::SetUp();
    victim_ = root_ + "/victim";
    std::ofstream(victim_) << "secret";
    chmod(victim_.c_str(), 0600);
  }
  // The report names of the coming seconds, in the local time the report uses.
  std::vector<std::string> NextReportNames(const char* kind) const {
    std::vector<std::string> names;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    for (int i = -1; i < 20; ++i) {
      char stamp[20];
      FormatCrashTimestamp(now + i, local.tm_gmtoff, stamp, sizeof stamp);
      names.push_back(std::string(stamp) + " " + kind + ".txt");
    }
    return names;
  }
  void ExpectVictimUntouched() const {
    EXPECT_EQ(Slurp(victim_), "secret");
    struct stat st;
    ASSERT_EQ(stat(victim_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::string victim_;
};

TEST_F(PlantedLinkTest, AReportReplacesALinkAtItsNameAndNeverWritesThroughIt) {
  struct Case {
    const char* scenario;
    const char* kind;
  } cases[] = {{"null-write", "Crash"}, {"base-fault", "Crash"}, {"base-raise", "Error"}};
  std::string host = root_ + "/Ashvale Online.app/Contents/Resources";
  fs::create_directories(host);
  ASSERT_FALSE(peers::MakeReporterBundle(host, std::string(QH_BINARY_DIR) + "/" + peers::kReporterProgram, signer_,
                                         "Error Reporter.app")
                   .empty());
  for (const Case& c : cases) {
    fs::remove_all(root_ + "/Errors");
    fs::create_directories(root_ + "/Errors");
    for (const std::string& name : NextReportNames(c.kind)) fs::create_symlink(victim_, root_ + "/Errors/" + name);
    ChildRun run = Crash(c.scenario);
    ExpectVictimUntouched();
    size_t regular = 0;
    for (const auto& entry : fs::directory_iterator(root_ + "/Errors"))
      if (entry.is_regular_file() && !entry.is_symlink()) {
        ++regular;
        EXPECT_GT(fs::file_size(entry.path()), 0u) << c.scenario;
      }
    EXPECT_EQ(regular, 1u) << c.scenario << run.output;
  }
}

TEST_F(PlantedLinkTest, ALinkInPlaceOfTheReportFolderIsNotFollowed) {
  std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root_ + "/Errors");
  for (const char* scenario : {"null-write", "assert"}) {
    Crash(scenario);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << scenario;
  }
}

TEST_F(PlantedLinkTest, TheAppendedLogsAreNeverWrittenThroughALink) {
  struct Case {
    const char* scenario;
    const char* log;
    const char* entry;  // begins each entry
  } cases[] = {{"assert", "/Errors/Assert.log", "Assertion failed"},
               {"exception-log", "/Exceptions.log", "Corvanta Core Exception"}};
  for (const Case& c : cases) {
    fs::create_directories(root_ + "/Errors");
    fs::remove(root_ + c.log);
    fs::create_symlink(victim_, root_ + c.log);
    Crash(c.scenario);
    ExpectVictimUntouched();
    // Without the link the log is created, and appended to on the next run.
    fs::remove(root_ + c.log);
    Crash(c.scenario);
    Crash(c.scenario);
    std::string log = Slurp(root_ + c.log);
    size_t entries = 0;
    for (size_t at = log.find(c.entry); at != std::string::npos; at = log.find(c.entry, at + 1)) ++entries;
    EXPECT_EQ(entries, 2u) << log;
  }
}

TEST_F(CrashTest, ASecondInstallationStillHandlesACrashOnce) {
  ChildRun run = Crash("install-twice");
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(run.output.find("reporter done"), run.output.rfind("reporter done")) << run.output;
}

TEST_F(CrashTest, AFailedAssertionIsLoggedBesideTheBundleAndAborts) {
  ChildRun run = Crash("assert");
  std::string expectedTail = "  src/Setup/Main.cpp(42) : Assertion failed: count > 0  \"no files\"\n";
  std::string log = Slurp(root_ + "/Errors/Assert.log");
  ASSERT_EQ(log.size(), std::string("2024/03/05 09:07:03").size() + expectedTail.size()) << log;
  EXPECT_TRUE(log.ends_with(expectedTail)) << log;
  EXPECT_EQ(log[4], '/');
  EXPECT_NE(run.output.find(log), std::string::npos) << "the line also goes to standard error: " << run.output;
  // The abort that follows is a crash like any other.
  EXPECT_EQ(run.exitStatus, 1) << run.output;
}

TEST_F(CrashTest, TheBaseLibraryWriterReportsAFaultAndStartsItsReporter) {
  std::string host = root_ + "/Ashvale Online.app/Contents/Resources";
  fs::create_directories(host);
  std::string reporter = peers::MakeReporterBundle(host, std::string(QH_BINARY_DIR) + "/" + peers::kReporterProgram,
                                                   signer_, "Error Reporter.app");
  ASSERT_FALSE(reporter.empty());
  ChildRun run = Crash("base-fault");
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << run.output;
  EXPECT_TRUE(reports[0].filename().string().ends_with(" Crash.txt")) << reports[0];
  std::string report = Slurp(reports[0]);
  EXPECT_TRUE(report.starts_with(std::string(78, '=') + "\r\nSetup: Release (build 42)\r\n\r\nApp:      Setup.app\r\n"))
      << report.substr(0, 300);
  EXPECT_NE(report.find("\r\nThis application has encountered a critical error:\r\n\r\nERROR #1 (0x13370001) Fatal "
                        "Exception\r\n"),
            std::string::npos);
  EXPECT_NE(report.find("Exception:\tshort exception\r\n\r\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\r\n"),
            std::string::npos);
  EXPECT_EQ(Record(report, "Auditrix.ProjectId"), "0");
  EXPECT_EQ(Record(report, "Auditrix.Summary"),
            "short exception : error 322371585: ERROR #1 (0x13370001) Fatal Exception");
  std::string frames = Record(report, "Auditrix.Assertion");
  EXPECT_NE(frames.substr(0, frames.find("\r\n")).find(" CrashByNullWrite+"), std::string::npos) << frames;
  std::string hash = Record(report, "Auditrix.HashBlock");
  EXPECT_TRUE(hash.starts_with("DBG-OPTIONS<FunctionsOnly>\r\nDBG-ADDR<0x")) << hash;
  EXPECT_TRUE(hash.ends_with("DBG-OPTIONS<>\r\n")) << hash;
  EXPECT_NE(report.find(" threads...\r\n======================\r\n"), std::string::npos);
  EXPECT_NE(report.find("    x86 Registers\r\n"), std::string::npos);
  EXPECT_NE(report.find("      rip = "), std::string::npos);
  EXPECT_NE(report.find("Code: 16 bytes starting at (EIP = "), std::string::npos);
  EXPECT_NE(report.find("Stack: 1024 bytes starting at (ESP = "), std::string::npos);
  // The reporter gets the report's path as its one argument.
  EXPECT_NE(run.output.find("arg 1: " + reports[0].string() + "\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("arg 2:"), std::string::npos) << run.output;
}

TEST_F(CrashTest, ARaisedErrorIsReportedAndEndsWithItsExitStatus) {
  ChildRun run = Crash("base-raise");
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 3) << run.output;
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << run.output;
  EXPECT_TRUE(reports[0].filename().string().ends_with(" Error.txt")) << reports[0];
  std::string report = Slurp(reports[0]);
  EXPECT_EQ(Record(report, "Auditrix.Summary"),
            "src/Setup/Main.cpp(7) : error 4660: ERROR #4660 (0x00001234) Unknown Error");
  EXPECT_NE(report.find("Exception:\tsrc/Setup/Main.cpp\r\n\r\nsize != 0\r\n"), std::string::npos) << report;
}

TEST_F(CrashTest, TheOptionalSignalHandlersLogTheExceptionAndLeaveTheSignalItsCourse) {
  ChildRun run = Crash("exception-log");
#if defined(__SANITIZE_ADDRESS__)
  // The action before ours is the sanitizer's, which reports and exits.
  EXPECT_TRUE(run.exited && run.exitStatus != 0) << run.output;
#else
  EXPECT_EQ(run.signal, SIGFPE) << run.output;
#endif
  std::string log = Slurp(root_ + "/Exceptions.log");
  EXPECT_TRUE(log.starts_with("\n\tCorvanta Core Exception: floating-point exception\n\tNative Exception Code: 0x8\n"))
      << log;
  EXPECT_NE(log.find("\tEIP    = 0x"), std::string::npos);
}

}  // namespace
}  // namespace Corvanta::Debug
