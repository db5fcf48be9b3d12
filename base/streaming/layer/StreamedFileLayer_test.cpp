#include "base/streaming/layer/StreamedFileLayer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file/CurrentStack.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/file/testsupport/ScratchFolder.h"
#include "base/streaming/core/CompletionCallback.h"
#include "base/streaming/core/FileKey.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/locality/StreamedFileQueries.h"
#include "base/streaming/manifest/ManifestInfo.h"
#include "base/streaming/startup/BasicQueue.h"
#include "base/streaming/startup/StreamingStartup.h"
#include "base/streaming/storage/DownloadStatistics.h"
#include "base/streaming/storage/PartialFile.h"
#include "base/streaming/storage/StorageEntry.h"
#include "base/streaming/storage/StorageRequest.h"
#include "peers/cdn/NginxServer.h"

namespace Corvanta::Streaming {
namespace {

namespace fs = std::filesystem;
using Corvanta::File::testing::ScratchFolder;

constexpr uint32_t K = 16384;

std::string Pattern(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return bytes;
}

size_t CountRequests(const std::string& log, const std::string& path) {
  size_t count = 0;
  for (size_t at = log.find("GET " + path); at != std::string::npos; at = log.find("GET " + path, at + 1)) ++count;
  return count;
}

// A CDN folder served by nginx, a game folder with the streaming manifest,
// and streaming switched on over them.
struct StreamingSetup {
  ScratchFolder cdn, game;
  std::unique_ptr<peers::NginxServer> nginx;
  std::map<std::string, std::string> contents;
  std::string manifest;
  std::string log;

  explicit StreamingSetup(const std::map<std::string, size_t>& files, const std::string& extra = "",
                          const std::string& serverConfig = "") {
    fs::create_directories(cdn.path() + "/data");
    peers::NginxOptions options;
    options.root = cdn.path();
    options.extraServerConfig = serverConfig;
    std::string error;
    nginx = peers::NginxServer::Start(options, &error);
    std::string text = "server=cdn\n\tlocation=" + (nginx ? nginx->BaseUrl() : std::string()) +
                       "\n\tmaxretry=2\nserverpath=p\n\tpath=/data/\n";
    uint8_t seed = 1;
    for (const auto& [name, size] : files) {
      contents[name] = Pattern(size, seed++);
      std::ofstream(cdn.path() + "/data/" + fs::path(name).filename().string(), std::ios::binary) << contents[name];
      text += "file=" + name + "\n\tname=" + fs::path(name).filename().string() + "\n\tsize=" + std::to_string(size) +
              "\n\tpath=p\n\tfileversion=3\n";
    }
    manifest = game.Write("manifest.txt", text + extra);
  }
  ~StreamingSetup() { Stop(); }

  bool Start() { return InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr); }
  // The file module's shut-down is what takes streaming down.
  void Stop() {
    if (IsStreamingEnabled()) Corvanta::File::ShutdownFileModule();
  }
  std::string Path(const std::string& name) const { return game / name; }
  size_t NewRequests(const std::string& name) {
    std::string now = nginx->ReadAccessLog();
    std::string fresh = now.substr(std::min(log.size(), now.size()));
    log = now;
    return CountRequests(fresh, "/data/" + fs::path(name).filename().string());
  }
};

std::string ReadAt(File::Handle* handle, int64_t offset, int32_t count, bool* ok = nullptr) {
  std::string out(static_cast<size_t>(count), '\0');
  int32_t done = count;
  const bool read = File::ReadAt(handle, out.data(), offset, &done, 0);
  if (ok) *ok = read;
  out.resize(read ? static_cast<size_t>(done) : 0);
  return out;
}

TEST(StreamedFileLayerTest, ArchiveStreamsOnceAndResumesAfterARestart) {
  const size_t size = 100000;
  StreamingSetup setup({{"game.bin", size}});
  ASSERT_TRUE(setup.nginx);
  ASSERT_TRUE(setup.Start()) << File::testing::NewestMessage();
  const std::string path = setup.Path("game.bin");
  const std::string& content = setup.contents["game.bin"];

  EXPECT_EQ(File::GetPathType(path.c_str()), File::PATH_FILE);
  File::FileInfo info;
  ASSERT_TRUE(File::GetFileInfoByPath(path.c_str(), &info));
  EXPECT_EQ(info.size, static_cast<int64_t>(size));

  File::Handle* handle = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::MODE_READ_EXISTING, &handle)) << File::testing::NewestMessage();
  // 20000 bytes from 0: one aligned piece of 16384 bytes, one partial chunk.
  EXPECT_TRUE(ReadAt(handle, 0, 20000) == content.substr(0, 20000));
  ASSERT_TRUE(File::Flush(handle));
  EXPECT_EQ(setup.NewRequests("game.bin"), 2u);
  // The rest; the end cuts the count; nothing is fetched twice.
  EXPECT_TRUE(ReadAt(handle, 0, 200000) == content);
  ASSERT_TRUE(File::Flush(handle));
  EXPECT_EQ(setup.NewRequests("game.bin"), 2u);  // chunks 2-5 whole, then the short last one
  EXPECT_TRUE(ReadAt(handle, 12345, 54321) == content.substr(12345, 54321));
  EXPECT_EQ(setup.NewRequests("game.bin"), 0u);
  bool ok = true;
  ReadAt(handle, static_cast<int64_t>(size), 10, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(File::Close(handle));
  setup.Stop();
  EXPECT_FALSE(IsStreamingEnabled());

  // On disk: the data, a bitfield with every chunk, the trailer.
  const std::string disk = File::testing::ReadFileText(path);
  ASSERT_EQ(disk.size(), size + 1 + 24);
  EXPECT_TRUE(disk.substr(0, size) == content);
  EXPECT_EQ(static_cast<uint8_t>(disk[size]), 0x7Fu);  // 7 chunks

  ASSERT_TRUE(setup.Start());
  ASSERT_TRUE(File::Open(path.c_str(), File::MODE_READ_EXISTING, &handle));
  EXPECT_TRUE(ReadAt(handle, 0, static_cast<int32_t>(size)) == content);
  EXPECT_EQ(setup.NewRequests("game.bin"), 0u);
  EXPECT_TRUE(File::Close(handle));
}

// Readers on several threads share one handle while the storage thread writes
// what they fetched: every byte comes back right.
TEST(StreamedFileLayerTest, ConcurrentReadersGetTheirBytes) {
  const size_t size = 1024 * 1024 + 333;
  StreamingSetup setup({{"shared.bin", size}});
  ASSERT_TRUE(setup.nginx);
  ASSERT_TRUE(setup.Start());
  const std::string path = setup.Path("shared.bin");
  const std::string& content = setup.contents["shared.bin"];
  File::Handle* handle = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::MODE_READ_EXISTING, &handle));
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      uint32_t seed = 12345 + t;
      for (int i = 0; i < 40; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int64_t offset = static_cast<int64_t>(seed % size);
        seed = seed * 1103515245u + 12345u;
        const int32_t count = static_cast<int32_t>(1 + seed % (3 * K));
        const std::string got = ReadAt(handle, offset, count);
        if (got != content.substr(static_cast<size_t>(offset), static_cast<size_t>(count))) ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(File::Flush(handle));
  EXPECT_TRUE(ReadAt(handle, 0, static_cast<int32_t>(size)) == content);
  EXPECT_TRUE(File::Close(handle));
}

TEST(StreamedFileLayerTest, OpensShareOneHandleAndTheManifestShapesTheFolder) {
  StreamingSetup setup({{"Data/a.bin", 5000}, {"Data/Sub/b.bin", 7000}}, "file=Data/empty\n\tsize=0\n");
  ASSERT_TRUE(setup.nginx);
  fs::create_directories(setup.game.path() + "/Data");
  setup.game.Write("Data/local.txt", "mine");
  ASSERT_TRUE(setup.Start());
  const std::string a = setup.Path("Data/a.bin");

  File::Handle* first = nullptr;
  File::Handle* second = nullptr;
  ASSERT_TRUE(File::Open(a.c_str(), File::MODE_READ_EXISTING, &first));
  ASSERT_TRUE(File::Open(a.c_str(), File::MODE_READ_EXISTING, &second));
  EXPECT_EQ(first, second);
  const int32_t key = FileStack_Streaming::GetFileKey(a.c_str());
  EXPECT_TRUE(Storage::HasEntry(key));
  EXPECT_TRUE(File::Close(first));
  EXPECT_TRUE(Storage::HasEntry(key));
  EXPECT_TRUE(File::Close(second));
  EXPECT_FALSE(Storage::HasEntry(key));

  // Local entries and the manifest's, once each, in name order.
  std::vector<std::string> listed;
  ASSERT_TRUE(File::ProcessDirectory((setup.game.path() + "/Data").c_str(), &listed,
                                     [](File::DirectoryEntry* entry) {
                                       static_cast<std::vector<std::string>*>(entry->userData)
                                           ->push_back(std::string(entry->name) + (entry->isDirectory ? "/" : ""));
                                       return true;
                                     },
                                     false));
  std::vector<std::string> expected = {"Sub/", "a.bin", "a.bin.lock", "local.txt"};
  listed.erase(std::remove(listed.begin(), listed.end(), "a.bin.lock"), listed.end());
  expected.erase(std::remove(expected.begin(), expected.end(), "a.bin.lock"), expected.end());
  EXPECT_EQ(listed, expected);

  EXPECT_EQ(File::GetPathType(setup.Path("Data/empty").c_str()), File::PATH_DIRECTORY);
  EXPECT_EQ(File::GetPathType(setup.Path("Data/local.txt").c_str()), File::PATH_FILE);
  EXPECT_TRUE(File::Delete(a.c_str()));  // a streamed file is not deleted
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(IsStreamedPath(a.c_str()));
  EXPECT_FALSE(IsStreamedPath(setup.Path("Data/local.txt").c_str()));

  // Plain files pass through; a streamed handle takes no writes.
  File::Handle* plain = nullptr;
  ASSERT_TRUE(File::Open(setup.Path("Data/local.txt").c_str(), File::MODE_READ_EXISTING, &plain));
  EXPECT_EQ(ReadAt(plain, 0, 4), "mine");
  EXPECT_TRUE(File::Flush(plain));
  EXPECT_TRUE(File::Close(plain));
  ASSERT_TRUE(File::Open(a.c_str(), File::MODE_READ_EXISTING, &first));
  int32_t count = 4;
  EXPECT_FALSE(File::WriteAt(first, "xxxx", 0, &count, 0));
  EXPECT_TRUE(File::Close(first));
}

TEST(StreamedFileQueriesTest, LocalityOfPathsAndStreams) {
  const size_t size = 4 * K;
  StreamingSetup setup({{"r.bin", size}});
  ASSERT_TRUE(setup.nginx);
  const std::string path = setup.Path("r.bin");
  EXPECT_EQ(IsPathRangeLocal(path.c_str(), 0, 1), 1);  // streaming is off: everything is local
  ASSERT_TRUE(setup.Start());
  int64_t streamedSize = 0;
  ASSERT_TRUE(GetStreamedFileSize(path.c_str(), &streamedSize));
  EXPECT_EQ(streamedSize, static_cast<int64_t>(size));
  EXPECT_FALSE(GetStreamedFileSize(setup.Path("other.bin").c_str(), nullptr));
  EXPECT_EQ(IsPathRangeLocal(nullptr, 0, 1), -1);

  File::Handle* handle = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::MODE_READ_EXISTING, &handle));
  EXPECT_EQ(IsPathRangeLocal(path.c_str(), K, 1), 0);
  EXPECT_TRUE(ReadAt(handle, K, K) == setup.contents["r.bin"].substr(K, K));
  ASSERT_TRUE(File::Flush(handle));
  EXPECT_EQ(setup.NewRequests("r.bin"), 1u);
  EXPECT_EQ(IsPathRangeLocal(path.c_str(), K, K), 1);
  EXPECT_EQ(GetPathRangeLocalAmount(path.c_str(), K / 2, 2 * K), static_cast<uint64_t>(K));
  EXPECT_EQ(GetStreamRangeLocalAmount(handle, 0, size), static_cast<int64_t>(K));
  EXPECT_EQ(GetStreamLocalSize(handle), static_cast<int64_t>(K));
  File::Handle plain{};
  EXPECT_EQ(GetStreamLocalSize(&plain), -1);

  // A range marked remote is fetched again.
  ASSERT_TRUE(MarkPathRangeRemote(path.c_str(), K, 1));
  EXPECT_EQ(IsPathRangeLocal(path.c_str(), K, 1), 0);
  EXPECT_TRUE(ReadAt(handle, K, 10) == setup.contents["r.bin"].substr(K, 10));
  EXPECT_EQ(setup.NewRequests("r.bin"), 1u);
  EXPECT_TRUE(File::Close(handle));
  EXPECT_TRUE(IsPartialFile(path.c_str()));
  EXPECT_FALSE(IsPartialFile(setup.manifest.c_str()));

  // A partial file made elsewhere becomes a streamed file of the manifest.
  const std::string loose = setup.game / "loose.bin";
  Storage::PartialFile* made = Storage::OpenLocalPartialFile(loose.c_str(), 3 * K, -6, nullptr);
  ASSERT_NE(made, nullptr);
  delete made;
  uint32_t chunk = 0;
  uint64_t storedSize = 0;
  int32_t tag = 0;
  ASSERT_TRUE(RegisterPartialFile(loose.c_str(), &chunk, &storedSize, &tag));
  EXPECT_EQ(chunk, K);
  EXPECT_EQ(storedSize, 3ull * K);
  EXPECT_EQ(tag, -6);
  ASSERT_TRUE(GetStreamedFileSize(loose.c_str(), &streamedSize));
  EXPECT_EQ(streamedSize, static_cast<int64_t>(3 * K));
}

class CountingCallback : public CompletionCallback {
 public:
  explicit CountingCallback(int* reports, bool* result) : m_reports(reports), m_result(result) {}
  void OnComplete() override {
    ++*m_reports;
    *m_result = GetResult();
    delete this;
  }

 private:
  int* m_reports;
  bool* m_result;
};

TEST(StreamingRequestTest, QueuedRangesArriveOnceAndCallbacksLearnTheOutcome) {
  const size_t size = 3 * 1024 * 1024 + 77;  // more chunks than the cache has slots
  StreamingSetup setup({{"big.bin", size}});
  ASSERT_TRUE(setup.nginx);
  ASSERT_TRUE(setup.Start());
  const std::string path = setup.Path("big.bin");
  File::Handle* handle = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::MODE_READ_EXISTING, &handle));

  int32_t status = -1;
  uint64_t fetchedBefore = 0, fetchedAfter = 0;
  GetStatisticsCounters(nullptr, nullptr, &fetchedBefore);
  ASSERT_TRUE(RequestRangeAndWait(handle, 0, size, &status, 7));
  EXPECT_EQ(status, 0);
  GetStatisticsCounters(nullptr, nullptr, &fetchedAfter);
  Storage::StorageEntry* entry = Storage::StorageHandle::Find(handle);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->IsWholeFileLocal());
  // The cache holds 2 MiB, so the 3 MiB arrive in several runs; each byte once.
  EXPECT_EQ(fetchedAfter - fetchedBefore, size);
  EXPECT_GE(setup.NewRequests("big.bin"), 2u);
  EXPECT_TRUE(ReadAt(handle, 0, static_cast<int32_t>(size)) == setup.contents["big.bin"]);
  EXPECT_EQ(setup.NewRequests("big.bin"), 0u);

  // A present range completes at once; one past the end fails in the process thread.
  int reports = 0;
  bool result = false;
  ASSERT_TRUE(RequestRange(handle, 100, 1000, new CountingCallback(&reports, &result), 1));
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(result);
  Storage::StorageRequest* beyond = Storage::CreateRequest(handle, size - 10, 20);
  EXPECT_EQ(Storage::ProcessRequest(entry, beyond), 2);
  Storage::ReleaseRequest(beyond);
  entry->Release();

  // Without an entry the bytes are local: the failure path reports the request as not local.
  File::Handle plain{};
  EXPECT_TRUE(RequestRangeAndWait(&plain, 0, 10, &status, 0));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(File::Close(handle));
}

TEST(StreamingQueueTest, StopReleasesQueuedRequestsWithoutFetching) {
  const size_t size = 5 * K;
  StreamingSetup setup({{"q.bin", size}});
  ASSERT_TRUE(setup.nginx);
  BasicQueue queue;
  ASSERT_TRUE(InitializeStreaming(setup.manifest.c_str(), nullptr, &queue, nullptr));
  File::Handle* handle = nullptr;
  ASSERT_TRUE(File::Open(setup.Path("q.bin").c_str(), File::MODE_READ_EXISTING, &handle));

  ASSERT_TRUE(queue.Start(true));  // a running queue only takes the paused flag
  int reports = 0;
  bool result = true;
  ASSERT_TRUE(RequestRange(handle, 0, size, new CountingCallback(&reports, &result), 0));
  EXPECT_EQ(queue.QueuedCount(), 1u);
  EXPECT_EQ(reports, 0);
  queue.Stop();
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(result);
  EXPECT_EQ(setup.NewRequests("q.bin"), 0u);

  // Drained on the caller's thread instead.
  ASSERT_TRUE(queue.Start(true));
  ASSERT_TRUE(RequestRange(handle, 0, size, new CountingCallback(&reports, &result), 0));
  queue.Drain();
  Storage::StorageEntry* entry = Storage::StorageHandle::Find(handle);
  ASSERT_NE(entry, nullptr);
  Storage::FlushEntry(entry);
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(result);
  EXPECT_TRUE(entry->IsWholeFileLocal());
  entry->Release();
  EXPECT_TRUE(File::Close(handle));
  setup.Stop();
}

// Reports its outcome to another thread.
class SignallingCallback : public CompletionCallback {
 public:
  explicit SignallingCallback(std::atomic<int>* outcome) : m_outcome(outcome) {}
  void OnComplete() override {
    m_outcome->store(GetResult() ? 1 : 0);
    delete this;
  }

 private:
  std::atomic<int>* m_outcome;  // -1 until the callback has run
};

// A file no server will give: its waiter learns of the failure after the
// retries, and a request queued behind it is still fetched.
TEST(StreamingQueueTest, AFailedRequestEndsItsWaiterAndTheQueueMovesOn) {
  struct Case {
    const char* what;
    std::string serverConfig;
    bool removeFile;
  };
  const Case cases[] = {
      {"server error", "location = /data/dead.bin { return 500; }\n", false},
      {"missing on the server", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t size = 5 * K;
    StreamingSetup setup({{"dead.bin", size}, {"good.bin", size}}, "", c.serverConfig);
    ASSERT_TRUE(setup.nginx);
    if (c.removeFile) fs::remove(setup.cdn.path() + "/data/dead.bin");
    BasicQueue queue;
    ASSERT_TRUE(InitializeStreaming(setup.manifest.c_str(), nullptr, &queue, nullptr));
    File::Handle *dead = nullptr, *good = nullptr;
    ASSERT_TRUE(File::Open(setup.Path("dead.bin").c_str(), File::MODE_READ_EXISTING, &dead));
    ASSERT_TRUE(File::Open(setup.Path("good.bin").c_str(), File::MODE_READ_EXISTING, &good));
    ASSERT_TRUE(queue.Start(true));

    std::atomic<bool> waited{false};
    bool result = true;
    int32_t status = -1;
    std::thread waiter([&] {
      result = RequestRangeAndWait(dead, 0, size, &status, 0);
      waited = true;
    });
    for (int i = 0; i < 2000 && queue.QueuedCount() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (queue.QueuedCount() < 1) {
      std::fprintf(stderr, "%s: the waiter's request never reached the queue\n", c.what);
      std::_Exit(1);
    }
    std::atomic<int> behind{-1};
    ASSERT_TRUE(RequestRange(good, 0, size, new SignallingCallback(&behind), 0));
    queue.Resume();
    // The waiter cannot be stopped from outside: a hang ends the binary.
    for (int i = 0; i < 600 && !(waited && behind >= 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!waited || behind < 0) {
      std::fprintf(stderr, "%s: the waiter (%d) or the request behind it (%d) never ended\n", c.what,
                   int(waited.load()), behind.load());
      std::_Exit(1);
    }
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(behind.load(), 1);
    // A few passes of a few attempts each, not a stream of retries.
    const size_t asked = setup.NewRequests("dead.bin");
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, 12u);
    EXPECT_EQ(queue.QueuedCount(), 0u);
    EXPECT_TRUE(ReadAt(good, 0, static_cast<int32_t>(size)) == setup.contents["good.bin"]);
    EXPECT_TRUE(File::Close(dead));
    EXPECT_TRUE(File::Close(good));
    setup.Stop();
  }
}

// A reader fetched the end of the file (its last chunk a short one) and the
// chunks still wait in the cache for the storage thread when a queued request
// over them is processed: the request fetches nothing again, and it completes
// once those chunks are written, not as soon as its own pass ends.
TEST(StreamingQueueTest, ARequestOverChunksWaitingToBeWrittenCompletesWhenTheyAre) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split form" : "single form");
    const size_t size = 8 * K + 3;
    StreamingSetup setup({{"tail.bin", size}});
    ASSERT_TRUE(setup.nginx);
    BasicQueue queue;
    ASSERT_TRUE(InitializeStreaming(setup.manifest.c_str(), nullptr, &queue, nullptr));
    ASSERT_TRUE(queue.Start(true));
    File::Handle* handle = nullptr;
    const int32_t mode = File::MODE_READ_EXISTING | (split ? FileStack_Streaming::kSplitPartialFileMode : 0);
    ASSERT_TRUE(File::Open(setup.Path("tail.bin").c_str(), mode, &handle));
    Storage::StorageEntry* entry = Storage::StorageHandle::Find(handle);
    ASSERT_NE(entry, nullptr);
    const int64_t from = 4 * K + 5;
    const int32_t count = static_cast<int32_t>(size - from);

    std::atomic<int> outcome{-1};
    {
      // The storage thread takes this lock to write an entry's queued chunks.
      std::unique_lock<std::recursive_mutex> storageThreadHeld(entry->writeMutex);
      EXPECT_TRUE(ReadAt(handle, from, count) == setup.contents["tail.bin"].substr(from));
      EXPECT_EQ(setup.NewRequests("tail.bin"), 3u);  // the first chunk, the whole ones, the tail
      ASSERT_TRUE(RequestRange(handle, from, count, new SignallingCallback(&outcome), 0));
      queue.Drain();
      EXPECT_EQ(outcome.load(), -1) << "the request ended while the chunks it counts on were not yet written";
    }
    for (int i = 0; i < 3000 && outcome < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_EQ(setup.NewRequests("tail.bin"), 0u);
    EXPECT_TRUE(entry->IsRangeLocal(from, count));
    entry->Release();
    EXPECT_TRUE(File::Close(handle));
    setup.Stop();
  }
}

// The last piece of a request can end with the range still not local (the
// writes it counted on failed): the request ends failed, so that a waiter
// stops, instead of staying queued with nothing left to move it.
TEST(StreamingQueueTest, ARequestWhosePiecesAreAllDoneIsNeverLeftQueued) {
  const size_t size = 3 * K;
  StreamingSetup setup({{"done.bin", size}});
  ASSERT_TRUE(setup.nginx);
  ASSERT_TRUE(setup.Start());
  File::Handle* handle = nullptr;
  ASSERT_TRUE(File::Open(setup.Path("done.bin").c_str(), File::MODE_READ_EXISTING, &handle));
  Storage::StorageRequest* request = Storage::CreateRequest(handle, 0, size);
  ASSERT_EQ(request->state.load(), Storage::REQUEST_QUEUED);
  Storage::AddRefRequest(request);
  Storage::CompletePendingPiece(request, false);  // its one piece, with nothing written
  EXPECT_EQ(request->state.load(), Storage::REQUEST_FAILED);
  Storage::ReleaseRequest(request);
  EXPECT_TRUE(File::Close(handle));
}

// Reads a partial file's record from disk without the library, in either
// form, and compares every chunk it marks present with the source. The count
// of such chunks; -1 when one of them holds other bytes.
int CheckPartialFile(const std::string& path, bool split, const std::string& source) {
  const std::string data = File::testing::ReadFileText(path);
  const std::string record = split ? File::testing::ReadFileText(path + ".meta") : data;
  auto u32 = [](const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
  };
  auto u64 = [&](const std::string& s, size_t at) { return (uint64_t(u32(s, at + 4)) << 32) | u32(s, at); };
  uint64_t size = 0;
  uint32_t chunk = 0;
  size_t bits = 0;
  if (split) {
    if (record.size() < 24 || record.compare(0, 8, "PARTIAL1") != 0) return 0;
    size = u64(record, 8);
    chunk = u32(record, 20);
    bits = 24;
  } else {
    if (record.size() < 24) return 0;
    const size_t at = record.size() - 24;
    if (record.compare(at, 4, "ptv3") != 0 || u32(record, at + 4) != 3) return 0;
    size = u64(record, at + 12);
    chunk = u32(record, at + 20);
    bits = size;
  }
  if (size != source.size() || chunk == 0) return 0;
  const uint64_t chunks = (size + chunk - 1) / chunk;
  if (record.size() < bits + (chunks + 7) / 8 || data.size() < size) return 0;
  int present = 0;
  for (uint64_t i = 0; i < chunks; ++i) {
    if (!(static_cast<uint8_t>(record[bits + i / 8]) & (1u << (i % 8)))) continue;
    const size_t at = static_cast<size_t>(i * chunk);
    const size_t n = std::min<size_t>(chunk, size - at);
    if (data.compare(at, n, source, at, n) != 0) return -1;
    ++present;
  }
  return present;
}

// The reader of the kill test below, in a process of its own: random reads,
// then the whole file, each checked against the source. Exits with 0 when
// every byte was right; it has nothing to do outside that test.
TEST(StreamedFileLayerKillTest, ReaderProcess) {
  const char* manifest = std::getenv("QH_KILL_READER_MANIFEST");
  if (!manifest) GTEST_SKIP() << "started by ReadersKilledDuringFetchesLeaveNoWrongChunk";
  const std::string path = std::getenv("QH_KILL_READER_PATH");
  const size_t size = std::strtoull(std::getenv("QH_KILL_READER_SIZE"), nullptr, 10);
  const bool split = std::string(std::getenv("QH_KILL_READER_SPLIT")) == "1";
  std::mt19937 reads(static_cast<uint32_t>(std::strtoul(std::getenv("QH_KILL_READER_SEED"), nullptr, 10)));
  const std::string source = Pattern(size, 1);  // the first file of a StreamingSetup
  if (!InitializeStreaming(manifest, nullptr, nullptr, nullptr)) std::_Exit(3);
  File::Handle* handle = nullptr;
  const int32_t mode = File::MODE_READ_EXISTING | (split ? FileStack_Streaming::kSplitPartialFileMode : 0);
  if (!File::Open(path.c_str(), mode, &handle)) std::_Exit(4);
  for (int i = 0; i < 4; ++i) {
    const int64_t offset = reads() % size;
    const int32_t count = static_cast<int32_t>(std::min<size_t>(1 + reads() % 300000, size - offset));
    bool ok = false;
    if (ReadAt(handle, offset, count, &ok) != source.substr(offset, count) || !ok) std::_Exit(5);
  }
  for (size_t at = 0; at < size; at += 262144) {
    const int32_t count = static_cast<int32_t>(std::min<size_t>(262144, size - at));
    bool ok = false;
    if (ReadAt(handle, at, count, &ok) != source.substr(at, count) || !ok) std::_Exit(6);
  }
  // The single form writes its bitfield at the close.
  if (!File::Close(handle)) std::_Exit(7);
  File::ShutdownFileModule();
  std::_Exit(0);
}

// A reader killed at any moment of its fetches (the preallocation of a user
// who is not root included) leaves no chunk marked present that holds other
// bytes than the source's, in either form; a reader started over the same
// files reads every byte right.
TEST(StreamedFileLayerKillTest, ReadersKilledDuringFetchesLeaveNoWrongChunk) {
  ASSERT_FALSE(IsStreamingEnabled());
  // A multiple of the preallocation's block, so a slow preallocation
  // passes through a file of exactly the file's length.
  const size_t size = 3000000;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool split, otherUser;
  };
  std::vector<Case> cases = {{"single form", false, false}, {"split form", true, false}};
  if (root) {
    cases.push_back({"single form, not root", false, true});
    cases.push_back({"split form, not root", true, true});
  }
  std::mt19937 random(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamingSetup setup({{"kill.bin", size}});
    ASSERT_TRUE(setup.nginx);
    if (c.otherUser) {
      ASSERT_EQ(::chown(setup.game.path().c_str(), 65534, 65534), 0);
    }
    const std::string path = setup.Path("kill.bin");
    const std::string& source = setup.contents["kill.bin"];
    constexpr int kKills = 12;
    for (int round = 0; round <= kKills; ++round) {
      const bool last = round == kKills;  // left to finish
      const uint32_t seed = random();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // A new process image: nothing of this one's threads and state.
        if (c.otherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        ::setenv("QH_KILL_READER_MANIFEST", setup.manifest.c_str(), 1);
        ::setenv("QH_KILL_READER_PATH", path.c_str(), 1);
        ::setenv("QH_KILL_READER_SIZE", std::to_string(size).c_str(), 1);
        ::setenv("QH_KILL_READER_SPLIT", c.split ? "1" : "0", 1);
        ::setenv("QH_KILL_READER_SEED", std::to_string(seed).c_str(), 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, 1);
        ::execl("/proc/self/exe", "streaming_tests", "--gtest_filter=StreamedFileLayerKillTest.ReaderProcess",
                static_cast<char*>(nullptr));
        std::_Exit(8);
      }
      int status = 0;
      pid_t ended = 0;
      if (!last) {
        // A moment drawn at random is the point: the kill lands anywhere in the reader's work.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
      } else {
        for (int i = 0; i < 600 && ended == 0; ++i) {
          ended = ::waitpid(child, &status, WNOHANG);
          if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      if (ended == 0) {
        ::kill(child, SIGKILL);
        ended = ::waitpid(child, &status, 0);
      }
      ASSERT_EQ(ended, child);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges";
      // A reader that ended by itself read only the source's bytes.
      if (last || WIFEXITED(status)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
      }
      EXPECT_GE(CheckPartialFile(path, c.split, source), 0) << "round " << round;
    }
    EXPECT_EQ(CheckPartialFile(path, c.split, source), static_cast<int>((size + K - 1) / K));
  }
}

TEST(StreamingStartupTest, WorkingDirectoryAndFailedLoads) {
  ScratchFolder folder;
  char before[1024];
  ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof before));
  struct Case {
    const char* what;
    std::string location;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"missing manifest", folder / "none/manifest.txt", false,
       "InitializeStreaming - Failed to change working directory"},
      {"unreadable manifest", folder.Write("bad.txt", "file=a.bin\n\tsize=1\n\tpath=nowhere\n"), false,
       "InitializeStreaming - Could not load manifest"},
      {"remote in any case", "HtTp://127.0.0.1:1/m.txt", false, "InitializeStreaming - Could not load manifest"},
  };
  GetManifest()->SetRetryDelayMs(1);
  for (const Case& c : cases) {
    File::testing::ResetErrorState();
    EXPECT_EQ(InitializeStreaming(c.location.c_str(), nullptr, nullptr, nullptr), c.ok) << c.what;
    EXPECT_FALSE(IsStreamingEnabled()) << c.what;
    EXPECT_EQ(File::testing::NewestMessage(), c.message) << c.what;
    char now[1024];
    ASSERT_TRUE(File::GetWorkingDirectory(now, sizeof now));
    EXPECT_STREQ(now, before) << c.what;
  }
  // No location: streaming starts with an empty manifest and the same folder.
  ASSERT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(IsStreamingEnabled());
  EXPECT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr));  // once is enough
  char now[1024];
  ASSERT_TRUE(File::GetWorkingDirectory(now, sizeof now));
  EXPECT_STREQ(now, before);
  Corvanta::File::ShutdownFileModule();
  EXPECT_FALSE(IsStreamingEnabled());
  EXPECT_EQ(File::FindLayerInCurrentStack(FileStack_Streaming::StreamingTable()), nullptr);
}

TEST(StorageCacheTest, SlotRuns) {
  Storage::StorageCache cache;
  Storage::InitStorageCache(cache, K);
  EXPECT_EQ(Storage::RunLength(Storage::AllocateSlots(cache, 200)), 127u);  // all free: capped at 127
  Storage::StorageCache full;
  Storage::InitStorageCache(full, K);
  for (int i = 0; i < 128; ++i) ASSERT_NE(Storage::AllocateExactSlots(full, 1), 0u);
  EXPECT_EQ(Storage::AllocateSlots(full, 1), 0u);
  Storage::ReleaseSlots(full, Storage::MakeRun(10, 3));
  Storage::ReleaseSlots(full, Storage::MakeRun(40, 5));
  EXPECT_EQ(Storage::AllocateExactSlots(full, 4), Storage::MakeRun(40, 4));
  EXPECT_EQ(Storage::AllocateSlots(full, 8), Storage::MakeRun(10, 3));  // the longest free run left
  EXPECT_EQ(Storage::AllocateExactSlots(full, 2), 0u);
  Storage::DestroyStorageCache(cache);
  Storage::DestroyStorageCache(full);
}

TEST(StorageTest, NothingIsFoundBeforeStorageStarts) {
  EXPECT_FALSE(Storage::IsStorageStarted());
  EXPECT_EQ(Storage::StorageHandle::Open(5, false), nullptr);
  EXPECT_FALSE(Storage::HasEntry(5));
  uint64_t local = 0, total = 0;
  Storage::GetStorageTotals(&local, &total);
  EXPECT_EQ(total, 0u);
  File::Handle plain{};
  EXPECT_EQ(Storage::StorageHandle::Find(&plain), nullptr);
  EXPECT_TRUE(Storage::LacksPartialFile(&plain));
}

}  // namespace
}  // namespace Corvanta::Streaming
