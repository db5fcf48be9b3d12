/*
 * Exercises RunServer and RunClient against each other over Unix sockets, and each of them against
 * hand-driven peers that break the protocol or run as another user. The two dispatchers are the
 * callbacks those functions work through: the client one hands out scripted requests and stores
 * replies and errors, the server one builds each reply from the request just received. The fixture
 * gives each test its own temporary folder and can run a server on a second thread, which has to
 * be joined before the folder goes. State that a test touches while a server thread runs is atomic
 * or guarded by the server dispatcher's mutex.
 */
#include "base/pipe/NamedPipe.h"

#include "base/thread/Thread.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace Corvanta::NamedPipe {
namespace {

namespace fs = std::filesystem;

// One OnData call as the client saw it, kept so that a test can check how a reply was split as
// well as its content.
struct Piece {
  size_t size;
  bool last;
};

// Sends the given requests one per run step and records what comes back.
class ClientDispatcher : public Dispatcher {
 public:
  ClientDispatcher(std::string name, std::vector<std::string> requests)
      : name_(std::move(name)), requests_(std::move(requests)) {}
  void OnData(const uint8_t* bytes, size_t length, bool last) override {
    // The size is stored before the bytes are joined, because the reply string alone would no
    // longer show where one piece ended and the next began.
    pieces.push_back({length, last});
    reply.append(reinterpret_cast<const char*>(bytes), length);
    // Only the last piece completes a reply. A reply cut off midway stays in reply and never
    // reaches replies, which is what the error tests rely on when they expect replies to be empty.
    if (last) {
      replies.push_back(reply);
      reply.clear();
    }
  }
  // There is no bounds check here: KeepRunning must have returned true just before, as that is
  // what guarantees next_ is a valid index.
  void GetNextRequest(std::string* text) override { *text = requests_[next_++]; }
  // Ends once every request has had its complete reply.
  bool KeepRunning() override { return next_ < requests_.size() && replies.size() == next_; }
  const char* GetPipeName() override { return name_.c_str(); }
  void OnError(const char* format, const char*, int error) override {
    // The unformatted text is kept, so tests compare with a literal that still holds %s and %d and
    // need not know the path. The number goes to errorNumbers at the same index.
    errors.push_back(format);
    errorNumbers.push_back(error);
  }
  uint32_t GetExchangeTimeoutMs() override { return exchangeMs; }
  bool IsCancelled() override { return cancel; }

  // Tests set this before RunClient. It covers a whole exchange and not a single read, as the test
  // with the dripping peer shows.
  uint32_t exchangeMs = 0;
  // Atomic because a test sets it from another thread while RunClient is polling it.
  std::atomic<bool> cancel{false};
  std::vector<Piece> pieces;
  std::vector<int> errorNumbers;
  std::string reply;
  std::vector<std::string> replies;
  std::vector<std::string> errors;

 private:
  std::string name_;
  std::vector<std::string> requests_;
  size_t next_ = 0;
};

// Answers each request with a reply made from it; stops when told to.
class ServerDispatcher : public Dispatcher {
 public:
  explicit ServerDispatcher(std::string name) : name_(std::move(name)) {}
  void OnData(const uint8_t* bytes, size_t length, bool last) override {
    // One buffer serves all connections, so the pieces of a request and the GetNextRequest or
    // HoldsReply call that consumes it must not be mixed with those of another client.
    request_.append(reinterpret_cast<const char*>(bytes), length);
    if (last) {
      // Test threads may read requests while the server runs, hence the lock. The buffer request_
      // needs none, as only the callbacks touch it.
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request_);
    }
  }
  void GetNextRequest(std::string* text) override {
    // "size:N" asks for a reply of N bytes; anything else is echoed.
    if (request_.rfind("size:", 0) == 0) {
      // The text after the five characters of "size:" must be a number, since stoul throws
      // otherwise. "size:0" gives an empty reply.
      size_t n = std::stoul(request_.substr(5));
      text->assign(n, '\0');
      // The alphabet repeats every 26 bytes, so byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a'
      // again. A reply with a shifted or missing start is thus visible to the test.
      for (size_t i = 0; i < n; ++i) (*text)[i] = static_cast<char>('a' + i % 26);
    } else {
      *text = "echo:" + request_;
    }
    // Without this the next request would be appended to the old one, and "two" after "one" would
    // be answered with "echo:onetwo".
    request_.clear();
  }
  bool KeepRunning() override { return !stop; }
  bool HoldsReply() override {
    // A held request never gets to GetNextRequest, which normally empties the buffer, so it has to
    // be emptied here. When hold is false the text must stay, because the reply is still to be
    // made from it.
    if (hold) request_.clear();  // no reply takes it
    return hold;
  }
  const char* GetPipeName() override { return name_.c_str(); }
  void OnError(const char* format, const char*, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(format);
  }
  // Records whether a connection already goes through when it is told.
  void OnListening() override {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most one byte less than its size is copied, so the path stays
    // terminated even when it is cut.
    std::strncpy(addr.sun_path, name_.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The connection is made from inside the callback, so it succeeds only if the socket is
    // already listening at that moment. Nothing is sent over it.
    listeningConnects = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    ++listeningCalls;
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};  // leaves every request unanswered
  std::atomic<int> listeningCalls{0};
  std::atomic<bool> listeningConnects{false};
  std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::string> errors;

 private:
  std::string name_;
  std::string request_;
};

// Owns the temporary folder and at most one server thread. Tests that need a different server make
// their own and leave server_ unset, which StopServer copes with.
class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array. The
    // short prefix also leaves room for socket names within the address limit.
    char tmpl[] = "/tmp/qh-pipe-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The server must end before its folder is removed, and destroying a thread that is still
    // joinable would terminate the whole test program.
    StopServer();
    fs::remove_all(dir_);
  }
  void StartServer(const std::string& name) {
    server_ = std::make_unique<ServerDispatcher>(name);
    thread_ = std::thread([this] { serverResult_ = RunServer(server_.get()); });
    WaitUntilServing(name);
  }
  // The socket file appears at bind, before listen: only a connection that
  // goes through shows that the server is serving.
  static void WaitUntilServing(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Cutting the name here mirrors a socket address. Callers pass names that fit, so that the
    // probe reaches the socket they mean.
    std::strncpy(addr.sun_path, name.substr(0, kMaxPathLength).c_str(), sizeof addr.sun_path - 1);
    // Gives up after 2000 tries 5 ms apart, about ten seconds, and returns without reporting it.
    // The test then fails at its first client call.
    for (int i = 0; i < 2000; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void StopServer() {
    // A second call does nothing, as a joined thread is no longer joinable. Tests can therefore
    // stop the server themselves before TearDown does. The dispatcher outlives the thread, so its
    // records can still be read.
    if (!thread_.joinable()) return;
    server_->stop = true;
    thread_.join();
  }
  std::string dir_;
  std::unique_ptr<ServerDispatcher> server_;
  std::thread thread_;
  // Written by the server thread, so read it only after StopServer has joined that thread. The
  // start value is neither 0 nor -1, the two results the tests expect, so a result that was never
  // stored shows up.
  int serverResult_ = 99;
};

TEST_F(NamedPipeTest, ALongReplyArrivesWholeInBoundedPieces) {
  std::string name = dir_ + "/pipe";
  StartServer(name);
  ClientDispatcher client(name, {"size:40000"});
  EXPECT_EQ(RunClient(&client), 0);
  ASSERT_EQ(client.replies.size(), 1u);
  EXPECT_EQ(client.replies[0].size(), 40000u);
  EXPECT_EQ(client.replies[0].substr(0, 3), "abc");
  // At least three pieces prove that the reply really was split. The loop then checks that each is
  // within kChunkSize and that the last flag is set on the final one alone.
  ASSERT_GE(client.pieces.size(), 3u);
  size_t total = 0;
  for (size_t i = 0; i < client.pieces.size(); ++i) {
    EXPECT_LE(client.pieces[i].size, kChunkSize);
    EXPECT_EQ(client.pieces[i].last, i + 1 == client.pieces.size());
    total += client.pieces[i].size;
  }
  EXPECT_EQ(total, 40000u);
  StopServer();
  EXPECT_EQ(serverResult_, 0);
  EXPECT_FALSE(fs::exists(name)) << "the server removes its socket file";
}

TEST_F(NamedPipeTest, AnEmptyReplyGivesNoData) {
  std::string name = dir_ + "/pipe";
  StartServer(name);
  // After the first request next_ is 1 while replies is still empty, so KeepRunning returns false
  // and "second" is never sent.
  ClientDispatcher client(name, {"size:0", "second"});
  // The empty reply never completes, so the client ends after it with no data.
  EXPECT_EQ(RunClient(&client), 0);
  EXPECT_TRUE(client.pieces.empty());
}

TEST_F(NamedPipeTest, ClientsAreServedIndependently) {
  std::string name = dir_ + "/pipe";
  StartServer(name);
  ClientDispatcher a(name, {"one", "two", "three"});
  // The long reply on this connection runs alongside the short echoes on the other. A mix-up
  // between clients would show as wrong text or a wrong size.
  ClientDispatcher b(name, {"size:20000", "four"});
  std::thread ta([&] { EXPECT_EQ(RunClient(&a), 0); });
  std::thread tb([&] { EXPECT_EQ(RunClient(&b), 0); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.replies, (std::vector<std::string>{"echo:one", "echo:two", "echo:three"}));
  ASSERT_EQ(b.replies.size(), 2u);
  EXPECT_EQ(b.replies[0].size(), 20000u);
  EXPECT_EQ(b.replies[1], "echo:four");
}

// Cut to fit a socket address, the name would lead both sides to another socket.
TEST_F(NamedPipeTest, ANameLongerThanASocketAddressIsRefusedOnBothSides) {
  // The folder name has 19 characters, so this path has 220, more than the 108 bytes a socket
  // address holds on Linux.
  std::string name = dir_ + "/" + std::string(200, 'p');
  ServerDispatcher server(name);
  EXPECT_EQ(RunServer(&server), -1);
  EXPECT_EQ(server.listeningCalls, 0) << "a server that failed never says it listens";
  EXPECT_EQ(server.errors, (std::vector<std::string>{"Error creating pipe (%s). Errno: %d\n"}));
  // An empty folder shows that the server did not bind at a shortened name either.
  EXPECT_TRUE(fs::is_empty(dir_));

  // A server at the cut name is never reached through the long one.
  std::string cut = name.substr(0, kMaxPathLength);
  StartServer(cut);
  ClientDispatcher client(name, {"hello"});
  EXPECT_EQ(RunClient(&client), -1);
  EXPECT_TRUE(client.replies.empty());
  EXPECT_TRUE(server_->requests.empty());
}

TEST_F(NamedPipeTest, OnlyAStaleSocketOfOursIsReplaced) {
  const std::string path = dir_ + "/pipe";
  {
    // A socket whose server is gone.
    int fd = -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound socket does not remove its file, so the path now exists with nobody behind
    // it, as after a server that died.
    close(fd);
  }
  StartServer(path);
  ClientDispatcher client(path, {"hello"});
  EXPECT_EQ(RunClient(&client), 0);
  EXPECT_EQ(client.replies, (std::vector<std::string>{"echo:hello"}));

  // A live server keeps its socket: a second one fails instead of taking the path.
  ServerDispatcher second(path);
  EXPECT_EQ(RunServer(&second), -1);
  EXPECT_EQ(second.errors, (std::vector<std::string>{"Error creating pipe (%s). Errno: %d\n"}));
  // A client served after the failed second start proves that the first server kept both its
  // socket and its path.
  ClientDispatcher again(path, {"still"});
  EXPECT_EQ(RunClient(&again), 0);
  EXPECT_EQ(again.replies, (std::vector<std::string>{"echo:still"}));
}

TEST_F(NamedPipeTest, WhatIsNotASocketAtThePathIsLeftAlone) {
  const std::string file = dir_ + "/file", folder = dir_ + "/folder", foreign = dir_ + "/foreign";
  { std::ofstream(file) << "keep"; }
  fs::create_directory(folder);
  std::vector<std::string> paths = {file, folder};
  // Only root can give a file to another user, so this case is left out in ordinary runs and the
  // other two still count.
  if (geteuid() == 0) {
    // A stale socket of another user is not ours to remove either.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, foreign.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_EQ(lchown(foreign.c_str(), 65534, 65534), 0);
    paths.push_back(foreign);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ServerDispatcher server(path);
    EXPECT_EQ(RunServer(&server), -1);
    EXPECT_TRUE(fs::exists(path));
  }
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(NamedPipeTest, NoServerIsAConnectError) {
  ClientDispatcher client(dir_ + "/nobody", {"x"});
  EXPECT_EQ(RunClient(&client), -1);
  EXPECT_EQ(client.errors, (std::vector<std::string>{"Error connecting pipe (%s). Errno: %d\n"}));
}

// A listening socket for a hand-driven peer.
void RawServer(const std::string& path, int* listenFd) {
  *listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(*listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once listening, the kernel completes connections before anyone calls accept, so a client may
  // connect before the peer thread gets that far.
  ASSERT_EQ(listen(*listenFd, 1), 0);
}

TEST_F(NamedPipeTest, ABrokenOrOversizedReplyEndsTheExchangeWithAnError) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // Builds a message the way the pipe carries it: four bytes of length in the machine's byte
  // order, then the payload. The length is given separately so that it can lie: frame(10, "abc")
  // is 7 bytes that promise 10 of payload.
  auto frame = [](uint32_t len, std::string payload) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &len, 4);
    return s + payload;
  };
  const Case cases[] = {
      {"closed before the length", ""},
      {"closed after half a length", std::string("\x05\x00", 2)},
      {"closed mid payload", frame(10, "abc")},
      {"length beyond the bound", frame(kMaxMessageLength + 1, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/raw";
    // The cases share one path, and bind fails on a name that exists, so the socket file of the
    // previous case has to go first.
    unlink(path.c_str());
    int listenFd = -1;
    RawServer(path, &listenFd);
    std::thread peer([&] {
      int fd = accept(listenFd, nullptr, nullptr);
      char buf[64];
      ssize_t ignored = read(fd, buf, sizeof buf);
      (void)ignored;
      ignored = write(fd, c.reply.data(), c.reply.size());
      close(fd);
    });
    ClientDispatcher client(path, {"hi"});
    EXPECT_EQ(RunClient(&client), -1);
    peer.join();
    close(listenFd);
    // Exactly one error is expected for each case, so a failure reported twice fails the test as
    // well.
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_TRUE(client.replies.empty());
  }
}

TEST_F(NamedPipeTest, TheServerDropsAClientThatAnnouncesAnOversizedRequest) {
  std::string name = dir_ + "/pipe";
  StartServer(name);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // All four bytes are equal, so the announced length is the same in either byte order. No payload
  // follows: the server has to act on the length alone.
  uint32_t huge = 0xFFFFFFFFu;
  ASSERT_EQ(write(fd, &huge, 4), 4);
  char c;
  // This blocks until the server closes the connection. A result of 0 means end of stream, so not
  // even one byte of a reply came.
  EXPECT_EQ(read(fd, &c, 1), 0) << "dropped without a reply";
  close(fd);
  // Still serving others.
  ClientDispatcher client(name, {"after"});
  EXPECT_EQ(RunClient(&client), 0);
  EXPECT_EQ(client.replies, (std::vector<std::string>{"echo:after"}));
  // The server thread is still running here and may add errors, so the list is read under its
  // lock.
  std::lock_guard<std::mutex> lock(server_->mutex);
  EXPECT_EQ(server_->errors, (std::vector<std::string>{"Message on pipe (%s) is too long. Errno: %d\n"}));
}

TEST_F(NamedPipeTest, TheServerThreadServesUntilStopped) {
  std::string name = dir_ + "/threaded";
  ServerDispatcher server(name);
  Thread::Object* thread = nullptr;
  // The qualified name is needed because the fixture has a StartServer of its own that would hide
  // this one. This server is local, so the test stops it and waits for its thread itself.
  ASSERT_TRUE(NamedPipe::StartServer(&server, &thread));
  EXPECT_STREQ(Thread::GetName(thread), "NamedPipe Server Thread");
  WaitUntilServing(name);
  ClientDispatcher client(name, {"ping"});
  EXPECT_EQ(RunClient(&client), 0);
  EXPECT_EQ(client.replies, (std::vector<std::string>{"echo:ping"}));
  server.stop = true;
  // Told once, and by then connections went through.
  EXPECT_EQ(server.listeningCalls, 1);
  EXPECT_TRUE(server.listeningConnects);
  // The exit code is read only after the thread has ended, and the handle is released last because
  // both calls before it use it.
  EXPECT_TRUE(Thread::Wait(thread));
  EXPECT_EQ(Thread::GetExitCode(thread), 0);
  Thread::Release(thread);
}

TEST_F(NamedPipeTest, AServerOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // mkdtemp makes a folder that only its owner can enter, and the child has to create its socket
  // there after giving up root.
  chmod(dir_.c_str(), 0777);
  std::string path = dir_ + "/foreign";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child leaves through _exit on each path, so it never runs the test framework's code or the
  // fixture's cleanup. Its exit codes 2 to 5 tell which step failed.
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) _exit(3);
    // Sent after listen, so the parent's blocking read below keeps the client from connecting too
    // early and getting a plain connect error instead.
    if (write(ready[1], "r", 1) != 1) _exit(4);
    int c = accept(fd, nullptr, nullptr);
    char buf[16];
    // Anything the client sends would arrive here; it must send nothing.
    ssize_t n = read(c, buf, sizeof buf);
    _exit(n == 0 ? 0 : 5);
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  ClientDispatcher client(path, {"secret"});
  EXPECT_EQ(RunClient(&client), -1);
  EXPECT_EQ(client.errors, (std::vector<std::string>{"Pipe (%s) is served by another user. Errno: %d\n"}));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request reached the foreign server";
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamedPipeTest, ALinkToTheServersSocketIsRefused) {
  std::string name = dir_ + "/pipe";
  StartServer(name);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(name.c_str(), link.c_str()), 0);
  ClientDispatcher client(link, {"secret"});
  EXPECT_EQ(RunClient(&client), -1);
  EXPECT_EQ(client.errorNumbers, (std::vector<int>{ELOOP}));
  // Joining the server thread first means any request it took is already recorded, and the list
  // can be read without the lock.
  StopServer();
  EXPECT_TRUE(server_->requests.empty()) << "the request went through the link";
}

TEST_F(NamedPipeTest, AServerRunByRootIsNotTrustedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  chmod(dir_.c_str(), 0777);
  std::string path = dir_ + "/root-served";
  int listenFd = -1;
  RawServer(path, &listenFd);
  // Connecting to a Unix socket needs write permission on its file. Without this the client would
  // fail there and never get to judge who the server is.
  chmod(path.c_str(), 0777);
  // The client as another user; the root server never accepts, so its
  // backlog holds whatever the client sent.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ClientDispatcher client(path, {"secret"});
    client.exchangeMs = 2000;  // a trusting client ends too: no reply ever comes
    const bool refused = RunClient(&client) == -1 && client.errors.size() == 1 &&
                         client.errors[0] == std::string("Pipe (%s) is served by another user. Errno: %d\n");
    _exit(refused ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client trusted a root server";
  // The client process has ended, but its connection still waits in the backlog along with any
  // bytes it sent. Reading 0 proves that it connected and closed without sending.
  int fd = accept(listenFd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(read(fd, buf, sizeof buf), 0) << "the request reached the root server";
  close(fd);
  close(listenFd);
}

TEST_F(NamedPipeTest, APeerThatDripsItsReplyMissesTheExchangeDeadline) {
  std::string path = dir_ + "/drip";
  int listenFd = -1;
  RawServer(path, &listenFd);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    int fd = accept(listenFd, nullptr, nullptr);
    char buf[64];
    ssize_t ignored = read(fd, buf, sizeof buf);
    // Every byte comes well within any per-read limit; the whole reply
    // would take ten seconds.
    uint32_t len = 200;
    ignored = write(fd, &len, 4);
    // 200 bytes at 50 ms each take ten seconds, while the client allows 500 ms, so only about ten
    // bytes get out before the deadline.
    for (uint32_t i = 0; i < len && !done; ++i) {
      ignored = write(fd, "x", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)ignored;
    close(fd);
  });
  ClientDispatcher client(path, {"hi"});
  client.exchangeMs = 500;
  EXPECT_EQ(RunClient(&client), -1);
  // Set before the join, which would otherwise wait for the rest of the slow reply.
  done = true;
  peer.join();
  close(listenFd);
  EXPECT_TRUE(client.replies.empty());
  EXPECT_EQ(client.errorNumbers, (std::vector<int>{ETIMEDOUT}));
}

// A server that holds a request keeps serving others; a client waiting on it
// ends as soon as it is cancelled, long before its exchange limit.
TEST_F(NamedPipeTest, ACancelEndsAnExchangeTheServerHolds) {
  std::string path = dir_ + "/held";
  StartServer(path);
  // Set once the server is up and before the client starts, so the request "wait" is sure to be
  // held.
  server_->hold = true;
  ClientDispatcher held(path, {"wait"});
  held.exchangeMs = 60000;
  std::thread cancel([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunClient(&held), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel.join();
  // The cancel comes after 300 ms and the exchange limit is 60 seconds. Ending within 10 seconds
  // therefore shows that the cancel ended the wait, with slack for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the exchange ran towards its limit";
  EXPECT_TRUE(held.replies.empty());
  EXPECT_EQ(held.errorNumbers, (std::vector<int>{ECANCELED}));

  server_->hold = false;
  ClientDispatcher next(path, {"hi"});
  next.exchangeMs = 5000;
  EXPECT_EQ(RunClient(&next), 0);
  // The reply holds nothing of the earlier "wait", because HoldsReply emptied the request buffer.
  EXPECT_EQ(next.replies, (std::vector<std::string>{"echo:hi"}));
}

}  // namespace
}  // namespace Corvanta::NamedPipe
