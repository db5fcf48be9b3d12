/*
 * Exercises ShmemFile against real files in a temporary folder and, where locking matters, real
 * forked processes. The initialiser callbacks passed to Bind count their runs, which tells a
 * binder that set the file up from one that merely joined it. Pipes order the processes: closing a
 * write end releases waiting children, and single bytes report how far a child has come. The
 * remaining cases cover refusals, the path length limit, flushing, drive types and error names.
 */
#include "qhl_shmem/ShmemFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_shmem/DriveType.h"

namespace qhl {
namespace {

class ShmemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/shmemfile-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static ShmemOptions Sized(uint32_t size) {
    ShmemOptions options = kIndexShmemOptions;
    options.size = size;
    return options;
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Written to the start of the mapping as the initialiser's last step. A process whose Bind
// returned before that step would not find kMagic there.
struct Marker {
  uint32_t magic;
  uint32_t initialiser;
};
constexpr uint32_t kMagic = 0x51484c31;

// Every child binds once the parent lets them all go, reports whether it ran
// the initialiser and what it saw, and stays bound until the parent says.
TEST_F(ShmemFileTest, OfManyProcessesBindingANewFileExactlyOneInitialisesAndAllSeeIt) {
  const std::string path = Path("shmem");
  const int kChildren = 8;
  // go holds the children back until its write end is closed, trying counts those about to bind,
  // report brings back three bytes per child, and done keeps them bound until the parent has read
  // the reports.
  int go[2], done[2], report[2], trying[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(trying), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copies of the go and done write ends, because a read sees end of
    // file only after every copy is closed. It leaves through _exit, so the fixture's TearDown
    // does not delete the folder under the others.
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[1]);
      char c;
      (void)::read(go[0], &c, 1);
      ShmemFile file(Sized(11264));
      bool ran = false;
      (void)!::write(trying[1], "t", 1);
      ShmemError error = file.Bind(
          path.c_str(),
          [&](void* address, size_t length) {
            ran = true;
            // The others pile up on the lock first: every child is about to
            // bind, and a moment later waits for this one.
            for (int n = 0; n < kChildren; ++n) (void)!::read(trying[0], &c, 1);
            ::usleep(50000);
            Marker marker = {kMagic, static_cast<uint32_t>(::getpid())};
            std::memcpy(address, &marker, sizeof marker);
            (void)length;
          },
          SHMEM_BIND_ZERO_FILL);
      Marker seen = {};
      if (error == SHMEM_SUCCESS) std::memcpy(&seen, file.address(), sizeof seen);
      // A write this short to a pipe is atomic, so the reports of different children do not mix.
      char line[3] = {static_cast<char>(error), static_cast<char>(ran),
                      static_cast<char>(seen.magic == kMagic && file.length() == 11264)};
      (void)::write(report[1], line, 3);
      (void)::read(done[0], &c, 1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  ::close(report[1]);
  int initialisers = 0, good = 0;
  char line[3];
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_EQ(::read(report[0], line, 3), 3);
    EXPECT_EQ(line[0], SHMEM_SUCCESS);
    initialisers += line[1];
    good += line[2];
  }
  ::close(done[1]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  // The children stay bound together, so none of them finds the file unheld after another has set
  // it up. That is why a single run is expected.
  EXPECT_EQ(initialisers, 1);
  EXPECT_EQ(good, kChildren);
}

TEST_F(ShmemFileTest, AFileNobodyHoldsIsInitialisedAgainAndKeepsALongerLength) {
  const std::string path = Path("leftover");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 65536 is more than the 11264 requested below, which shows that Bind maps the existing length
  // instead of cutting the file down.
  ASSERT_EQ(::ftruncate(fd, 65536), 0);
  ::close(fd);
  ShmemFile file(Sized(11264));
  int calls = 0;
  ASSERT_EQ(file.Bind(
                path.c_str(),
                [&](void*, size_t length) {
                  calls++;
                  EXPECT_EQ(length, 65536u);
                },
                0),
            SHMEM_SUCCESS);
  EXPECT_EQ(file.length(), 65536u);
  // With its only holder gone the file counts as left over, so the next Bind runs the initialiser
  // again and calls goes from 1 to 2.
  file.Unbind();
  ASSERT_EQ(file.Bind(
                path.c_str(), [&](void*, size_t) { calls++; }, 0),
            SHMEM_SUCCESS);
  EXPECT_EQ(calls, 2);

  // While this one stays bound, a second binder joins without initialising.
  ShmemFile second(Sized(11264));
  ASSERT_EQ(second.Bind(
                path.c_str(), [&](void*, size_t) { calls++; }, 0),
            SHMEM_SUCCESS);
  EXPECT_EQ(calls, 2);
}

// A process stopped while it initialises the file holds its lock: the next
// binder gives up after its bound, naming that process, instead of waiting
// for as long as it stays stopped.
TEST_F(ShmemFileTest, ABinderStoppedWhileInitialisingHoldsOthersOnlyUpToTheBound) {
  const std::string path = Path("block");
  int stopping[2];
  ASSERT_EQ(::pipe(stopping), 0);
  const pid_t initialiser = ::fork();
  if (initialiser == 0) {
    ShmemFile file(Sized(4096));
    file.Bind(
        path.c_str(),
        [&](void*, size_t) {
          (void)!::write(stopping[1], "s", 1);
          ::raise(SIGSTOP);
        },
        0);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(stopping[0], &c, 1), 1);
  int status = 0;
  // The byte is sent before the raise, so the parent also waits until the child has really
  // stopped. WUNTRACED makes waitpid return for a stop as well as for an exit.
  ASSERT_EQ(::waitpid(initialiser, &status, WUNTRACED), initialiser);
  ASSERT_TRUE(WIFSTOPPED(status));
  // In a child of its own, so that a binder that never gives up fails the
  // test instead of hanging it.
  const pid_t binder = ::fork();
  if (binder == 0) {
    crv::log::testing::CapturingSink sink;
    ShmemOptions options = Sized(4096);
    options.waitMs = 300;
    ShmemFile file(options);
    if (file.Bind(
            path.c_str(), [](void*, size_t) {}, 0) != SHMEM_TIMEOUT)
      ::_exit(2);
    // The closing " (" ends the number, so process 12 is not mistaken for process 123.
    const std::string named = "process " + std::to_string(initialiser) + " (";
    for (const auto& line : sink.Lines())
      if (line.text.find("still being initialised after 300 ms") != std::string::npos &&
          line.text.find(named) != std::string::npos && line.text.find("holds a write lock") != std::string::npos)
        ::_exit(0);
    ::_exit(3);
  }
  int result = -1;
  // 2000 rounds of 10 ms give about 20 s, against a bound of 300 ms. WNOHANG returns 0 while the
  // binder still runs, which leaves result at -1; 100 marks a binder that was ended by a signal.
  for (int i = 0; i < 2000 && result < 0; ++i) {
    if (::waitpid(binder, &status, WNOHANG) == binder) result = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    ::usleep(10000);
  }
  if (result < 0) {
    ::kill(binder, SIGKILL);
    ::waitpid(binder, nullptr, 0);
  }
  ::kill(initialiser, SIGKILL);
  ::waitpid(initialiser, nullptr, 0);
  EXPECT_EQ(result, 0) << "-1: still waiting after 20 s; 2: not a time-out; 3: the holder not named";
  // Once the stopped process is gone, the file is initialised afresh.
  ShmemFile file(Sized(4096));
  int calls = 0;
  EXPECT_EQ(file.Bind(
                path.c_str(), [&](void*, size_t) { calls++; }, 0),
            SHMEM_SUCCESS);
  EXPECT_EQ(calls, 1);
}

TEST_F(ShmemFileTest, InitOnlyAndOpenOnlyRefusals) {
  crv::log::testing::CapturingSink sink;
  const std::string path = Path("block");
  ShmemFile holder(Sized(4096));
  ASSERT_EQ(holder.Bind(
                path.c_str(), [](void*, size_t) {}, 0),
            SHMEM_SUCCESS);
  ShmemFile other(Sized(4096));
  EXPECT_EQ(other.Bind(
                path.c_str(), [](void*, size_t) {}, SHMEM_BIND_INIT_ONLY),
            SHMEM_EXISTS);
  EXPECT_EQ(other.address(), nullptr);

  // Open-only joins an existing file without initialising it.
  ShmemFile opener(Sized(4096));
  EXPECT_EQ(opener.Bind(path.c_str()), SHMEM_SUCCESS);
  EXPECT_EQ(opener.length(), 4096u);

  // Remembers how many lines were logged so far, so that the loop judges just those caused by the
  // missing file. Not finding it is an ordinary answer for an open-only bind and must not be
  // logged as a failure.
  size_t before = sink.Lines().size();
  EXPECT_EQ(opener.Bind(Path("missing").c_str()), SHMEM_NOT_FOUND);
  for (size_t i = before; i < sink.Lines().size(); ++i)
    EXPECT_EQ(sink.Lines()[i].text.find("failed to bind"), std::string::npos);
}

TEST_F(ShmemFileTest, PathLengthLimit) {
  // "./" pads a real path to any length.
  auto padded = [&](size_t total) {
    // A 21-character folder gives a prefix of 22, which grows in twos to 1022. For a total of 1023
    // the name completes it; for 1024 one more "/" goes in first. The result still names the same
    // file.
    std::string path = dir_ + "/";
    const std::string name = "f";
    while (path.size() + 2 + name.size() <= total) path += "./";
    if (path.size() + name.size() < total) path += "/";
    path += name;
    return path;
  };
  const std::string ok = padded(1023), tooLong = padded(1024);
  ASSERT_EQ(ok.size(), 1023u);
  ASSERT_EQ(tooLong.size(), 1024u);
  ShmemFile file(Sized(4096));
  EXPECT_EQ(file.Bind(
                tooLong.c_str(), [](void*, size_t) {}, 0),
            SHMEM_INVALID_ARGUMENT);
  EXPECT_EQ(file.Bind(
                ok.c_str(), [](void*, size_t) {}, 0),
            SHMEM_SUCCESS);
}

TEST_F(ShmemFileTest, FlushRangeStaysInsideTheMapping) {
  ShmemFile file(Sized(8192));
  ASSERT_EQ(file.Bind(
                Path("flush").c_str(), [](void*, size_t) {}, 0),
            SHMEM_SUCCESS);
  EXPECT_EQ(file.FlushRange(0, 8192), SHMEM_SUCCESS);
  // 4100 is no multiple of 4096, so a range may start inside a page. Below, 4096 + 4097 = 8193
  // ends one byte too far, and an offset of 8193 is refused even with length 0.
  EXPECT_EQ(file.FlushRange(4100, 100), SHMEM_SUCCESS);
  EXPECT_EQ(file.FlushRange(4096, 4097), SHMEM_INVALID_ARGUMENT);
  EXPECT_EQ(file.FlushRange(8193, 0), SHMEM_INVALID_ARGUMENT);
}

TEST_F(ShmemFileTest, DriveTypes) {
  EXPECT_EQ(GetDriveType(Path("file").c_str()), DRIVE_FIXED);
  EXPECT_EQ(GetDriveType((dir_ + "/no/such/dir/file").c_str()), DRIVE_UNKNOWN);
  EXPECT_STREQ(GetDriveTypeName(5), "memory");
  EXPECT_EQ(GetDriveTypeName(6), nullptr);
  struct {
    // Needs 64 bits: 0xFF534D42 has bit 31 set and would be negative as a signed 32-bit value.
    int64_t type;
    bool network;
  } cases[] = {{0x6969, true},  {0xFF534D42, true},  {0xFE534D42, true},  {0x517B, true},      {0x01021997, true},
               {0xEF53, false}, {0x01021994, false}, {0x9123683E, false}, {0x58465342, false}, {0x65735546, false}};
  for (const auto& c : cases) EXPECT_EQ(IsNetworkFileSystem(c.type), c.network) << std::hex << c.type;
  // The binder accepts the unknown type of a folder that does not exist yet.
  ShmemFile file(Sized(4096));
  EXPECT_NE(file.Bind((dir_ + "/no/such/file").c_str(), [](void*, size_t) {}, 0), SHMEM_INVALID_DRIVE_TYPE);
}

// Ties the names to their numeric codes; 12 still has a name, while 13 gives null.
TEST(ShmemErrorTest, Names) {
  EXPECT_STREQ(GetShmemErrorName(0), "SHMEM_SUCCESS");
  EXPECT_STREQ(GetShmemErrorName(8), "SHMEM_EXISTS");
  EXPECT_STREQ(GetShmemErrorName(12), "SHMEM_SEQN_CHANGED");
  EXPECT_EQ(GetShmemErrorName(13), nullptr);
}

}  // namespace
}  // namespace qhl
