/*
 * Checks timestamped names, the file sink and the pruning of old logs against real files in
 * temporary folders. The FileSink tests call a sink directly, while the AddFileSink tests log
 * through the registry and call Shutdown before they count the lines. The pruning tests give files
 * an age through their modification time, then compare the names left in the folder and, where it
 * matters, the removal messages caught by a capture sink.
 */
#include "base/log/qhav/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/qhav/FileSink.h"
#include "base/log/qhav/Message.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"

namespace qhav::log {
namespace {

namespace fs = std::filesystem;

// A folder that lives as long as the object, so that no test sees the files of another. Removal
// errors are ignored because a destructor must not throw.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/qh-logfiles-XXXXXX";
    m_path = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

  // A file whose modification time lies ageSeconds in the past.
  void MakeFile(const std::string& name, std::time_t ageSeconds = 0) const {
    std::string path = m_path + "/" + name;
    // The temporary stream closes the file at the end of this statement. A write after utime would
    // set the modification time back to now.
    std::ofstream(path) << "x";
    std::time_t when = std::time(nullptr) - ageSeconds;
    struct utimbuf times = {when, when};
    utime(path.c_str(), &times);
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (fs::directory_iterator it(m_path); it != fs::directory_iterator(); ++it) {
      names.insert(it->path().filename().string());
    }
    return names;
  }

 private:
  std::string m_path;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MakeTimestampedFileName, InsertsUtcTimeBeforeTheExtension) {
  struct Case {
    const char* path;
    const char* pattern;
  };
  // The cases cover a plain extension, a name without a folder, a name without an extension, a dot
  // that belongs to a folder, and two dots, of which only the last starts the extension.
  const Case cases[] = {
      {"/x/Logs/quillhaven-launcher.log", R"(/x/Logs/quillhaven-launcher-\d{8}T\d{6}\.log)"},
      {"quillhaven-setup.log", R"(quillhaven-setup-\d{8}T\d{6}\.log)"},
      {"/x/Logs/noext", R"(/x/Logs/noext-\d{8}T\d{6})"},
      {"/x.app/Logs/noext", R"(/x\.app/Logs/noext-\d{8}T\d{6})"},
      {"a.b.log", R"(a\.b-\d{8}T\d{6}\.log)"},
  };
  for (const Case& c : cases) {
    std::string name = MakeTimestampedFileName(c.path);
    EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << name;
  }
  // The patterns accept any digits, so the year is compared with the clock as well.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char year[8];
  strftime(year, sizeof(year), "%Y", &utc);
  EXPECT_NE(MakeTimestampedFileName("a.log").find(std::string("-") + year), std::string::npos);
}

TEST(FileSink, WritesOneFlushedLinePerEntry) {
  ScratchDir dir;
  std::string path = dir.Path() + "/out.log";
  FileSink sink(path, false);
  ASSERT_TRUE(sink.IsOpen());
  Entry entry;
  entry.channel = "Main";
  entry.timestamp = "2016-02-01 09:05:03.000123";
  // Level 2 is shown as the letter I. The source file stays empty, so the expected line has no
  // position at its end.
  entry.level = 2;
  entry.text = "hello";
  entry.threadId = "0xabc";
  sink.Write(entry);
  // Flushed at once: visible before the sink is closed.
  EXPECT_EQ(Slurp(path), "I 2016-02-01 09:05:03.000123 [Main] {0xabc} hello\n");
}

TEST(FileSink, TheFileIsClosedOnExec) {
  ScratchDir dir;
  std::string path = dir.Path() + "/out.log";
  FileSink sink(path, false);
  ASSERT_TRUE(sink.IsOpen());
  int found = 0;
  // Looks through the process's own descriptors for the one whose link leads to the log file. The
  // count at the end proves that the flag was really checked, and on one descriptor only.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
    ++found;
    EXPECT_NE(fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(found, 1);
}

TEST(FileSink, KeepExistingAppendsOtherwiseEmpties) {
  ScratchDir dir;
  std::string path = dir.Path() + "/out.log";
  std::ofstream(path) << "old\n";
  Entry entry;
  entry.text = "new";
  {
    // Each block destroys its sink, which closes the file before it is read or opened again.
    FileSink sink(path, true);
    sink.Write(entry);
  }
  EXPECT_EQ(Lines(path).size(), 2u);
  EXPECT_EQ(Lines(path)[0], "old");
  {
    FileSink sink(path, false);
    sink.Write(entry);
  }
  EXPECT_EQ(Lines(path).size(), 1u);
  // A missing file with keep-existing is created.
  std::string fresh = dir.Path() + "/fresh.log";
  {
    FileSink sink(fresh, true);
    sink.Write(entry);
  }
  EXPECT_EQ(Lines(fresh).size(), 1u);
}

TEST(FileSink, UnopenableFileDropsEntriesQuietly) {
  FileSink sink("/nonexistent-folder-qh/sub/out.log", false);
  EXPECT_FALSE(sink.IsOpen());
  Entry entry;
  // Nothing is expected of these two calls but that they return.
  sink.Write(entry);
  sink.Flush();
}

TEST(AddFileSink, LogsEveryThreadsLinesWholeIntoTheTimestampedFile) {
  ScratchDir dir;
  // The folder already ends in a slash here; the other tests pass it without one.
  AddFileSink(dir.Path() + "/", "quillhaven-setup.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        QHAV_LOG(MainChannel(), LEVEL_INFO) << "thread " << t << " line " << i << " end";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads are joined and logging is shut down before the file is read, so the line count is
  // final.
  Shutdown();

  std::set<std::string> names = dir.Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex(R"(quillhaven-setup-\d{8}T\d{6}\.log)")));
  const std::regex line(
      R"(I \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[Main\] \{0x[0-9a-f]+\} thread (\d) line (\d+) end)");
  // The line number expected next from each thread. Threads may interleave freely, but the lines
  // of one thread must come in order without gaps; together with the total of 8 * 300 = 2400, none
  // can be missing or doubled.
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> lines = Lines(dir.Path() + "/" + *names.begin());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& text : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[t]++) << text;
  }
}

// The caller learns whether the run has a log, and why not.
TEST(AddFileSink, SaysWhetherTheFileOpenedAndWhyNot) {
  ScratchDir dir;
  std::ofstream(dir.Path() + "/file") << "x";
  struct Case {
    std::string folder;
    bool opened;
    int error;
  };
  // A missing folder gives ENOENT, and a plain file used as a folder gives ENOTDIR.
  const Case cases[] = {
      {dir.Path(), true, 0}, {dir.Path() + "/missing", false, ENOENT}, {dir.Path() + "/file", false, ENOTDIR}};
  for (const Case& c : cases) {
    // The placeholder shows that a failed call leaves the output path alone.
    std::string path = "untouched";
    errno = 0;
    EXPECT_EQ(AddFileSink(c.folder, "quillhaven-setup.log", &path), c.opened) << c.folder;
    if (c.opened) {
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(c.folder));
      EXPECT_TRUE(fs::is_regular_file(path)) << path;
    } else {
      EXPECT_EQ(errno, c.error) << c.folder;
      EXPECT_EQ(path, "untouched");
    }
  }
  // The failed cases have registered a sink too, so this one call ends the sinks of all three.
  Shutdown();
}

// Copies of the program started in the same second (a respawned copy, two
// launches at once) each keep their own whole log: none empties another's.
TEST(AddFileSink, ASecondSinkInTheSameSecondGetsAFileOfItsOwn) {
  ScratchDir dir;
  std::string first, second, third;
  ASSERT_TRUE(AddFileSink(dir.Path(), "quillhaven-setup.log", &first));
  // Only the first sink is registered yet, so this line belongs in the first file alone. The later
  // "after" goes to all three, which makes two lines in the first and one in the second.
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "before the second copy";
  ASSERT_TRUE(AddFileSink(dir.Path(), "quillhaven-setup.log", &second));
  ASSERT_TRUE(AddFileSink(dir.Path(), "quillhaven-setup.log", &third));
  QHAV_LOG(MainChannel(), LEVEL_INFO) << "after";
  Shutdown();
  EXPECT_EQ(dir.Names().size(), 3u);
  // This holds even if the clock moves on between the calls: the names then differ by their time
  // instead of their suffix.
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  const std::vector<std::string> firstLines = Lines(first);
  ASSERT_EQ(firstLines.size(), 2u) << Slurp(first);
  EXPECT_NE(firstLines[0].find("before the second copy"), std::string::npos);
  EXPECT_EQ(Lines(second).size(), 1u);
  // Still a log of its kind, which the pruning counts.
  for (const std::string& name : dir.Names())
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(quillhaven-setup-\d{8}T\d{6}(-\d+)?\.log)"))) << name;
}

// Captures what the pruning logs, so that a test can check the messages and their order as well as
// the files.
class RemoveOldLogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Enable();
    AddSink(new testing::CaptureSink(m_captured));
  }
  void TearDown() override { Shutdown(); }

  void Prune() { RemoveOldLogFiles(m_dir.Path(), {"quillhaven-setup", "quillhaven-launcher"}); }

  ScratchDir m_dir;
  // Shared with the sink, so the entries stay readable from the fixture however long the sink
  // lives.
  std::shared_ptr<testing::Captured> m_captured = std::make_shared<testing::Captured>();
};

TEST_F(RemoveOldLogFilesTest, KeepsTheNewest15OfEachKind) {
  for (int i = 0; i < 17; ++i) {
    // File 100 is the oldest at 17 hours and file 116 the newest at one hour. All are far below
    // the age limit, so only the count can remove them.
    m_dir.MakeFile("quillhaven-setup-" + std::to_string(100 + i) + ".log", (17 - i) * 3600);
  }
  for (int i = 0; i < 3; ++i) m_dir.MakeFile("quillhaven-launcher-" + std::to_string(i) + ".log", 7200);
  Prune();
  std::set<std::string> names = m_dir.Names();
  // 15 of the 17 setup files and all 3 launcher files, as each prefix is counted on its own.
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(names.count("quillhaven-setup-100.log"), 0u);
  EXPECT_EQ(names.count("quillhaven-setup-101.log"), 0u);
  EXPECT_EQ(names.count("quillhaven-setup-102.log"), 1u);
  EXPECT_EQ(names.count("quillhaven-launcher-0.log"), 1u);

  std::vector<Entry> entries = m_captured->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "Removing old/extra log file: quillhaven-setup-100.log");
  EXPECT_EQ(entries[0].level, LEVEL_DEBUG);
  EXPECT_EQ(entries[0].channel, "Main");
  EXPECT_EQ(entries[1].text, "Removing old/extra log file: quillhaven-setup-101.log");
}

TEST_F(RemoveOldLogFilesTest, RemovesFilesOlderThan14DaysWhateverTheirCount) {
  const std::time_t day = 24 * 3600;
  // 15 and 13 days lie a full day on either side of the limit, so the running time of the test
  // cannot matter.
  m_dir.MakeFile("quillhaven-setup-old.log", 15 * day);
  m_dir.MakeFile("quillhaven-setup-new.log", 13 * day);
  // Prefix and extension are matched without regard to case, so this one goes too.
  m_dir.MakeFile("QUILLHAVEN-SETUP-X.LOG", 15 * day);
  // The next three stay despite a fitting age or name: one has another extension, one another
  // prefix, and one is a folder.
  m_dir.MakeFile("quillhaven-setup.txt", 30 * day);
  m_dir.MakeFile("other.log", 30 * day);
  fs::create_directory(m_dir.Path() + "/quillhaven-setup-folder.log");
  Prune();
  EXPECT_EQ(m_dir.Names(), (std::set<std::string>{"quillhaven-setup-new.log", "quillhaven-setup.txt", "other.log",
                                                  "quillhaven-setup-folder.log"}));
}

TEST_F(RemoveOldLogFilesTest, UnlistableFolderRemovesNothing) {
  // The scan fails at its start, before any file is chosen, so no removal is logged either.
  RemoveOldLogFiles(m_dir.Path() + "/missing", {"quillhaven-setup"});
  EXPECT_TRUE(m_captured->Entries().empty());
}

}  // namespace
}  // namespace qhav::log
