// A 256 MiB key streamed from nginx over loopback into memory storage through
// the async streamer (ranged download, 64 KiB halves written on the
// dispatcher, then read back into the caller's buffer), against curl
// fetching the same file to /dev/null. Wall time per run; compare the two.
// The downloader is the test stand-in with short time-outs.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "game/download/testsupport/LentDownloader.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncStreamer.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/download/DownloadUtil.h"
#include "peers/cdn/NginxServer.h"

extern char** environ;

namespace {

using Corvanta::Lock::RefPtr;

constexpr uint64_t kSize = uint64_t{256} << 20;
const kavo::Key kKey("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\x01", 16);

struct Site {
  std::string dir, path;
  std::unique_ptr<peers::NginxServer> server;
  static Site& Get() {
    static Site site;
    return site;
  }
  ~Site() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  Site() {
    char pattern[] = "/tmp/qh-streamerbench-XXXXXX";
    dir = mkdtemp(pattern);
    char cdn[64];
    kKey.ToCdnPath(cdn, sizeof cdn);
    path = std::string("other/") + cdn;
    std::filesystem::create_directories(dir + "/www/other/" + std::string(cdn, 6));
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 12));
    std::ofstream file(dir + "/www/" + path, std::ios::binary);
    for (uint64_t done = 0; done < kSize; done += block.size()) file.write(block.data(), std::streamsize(block.size()));
    file.close();
    peers::NginxOptions o;
    o.root = dir + "/www";
    o.maxSeconds = 3600;
    std::string error;
    server = peers::NginxServer::Start(o, &error);
    if (!server) abort();
  }
};

void BM_AsyncStreamerWholeKey(benchmark::State& state) {
  Site& site = Site::Get();
  kavo::test::LentDownloader lent;
  const std::shared_ptr<qhl::Downloader>& downloader = lent.Get();
  downloader->GetServerSet("default")->Add(kavo::DownloadUtil::MakeServerInfo((site.server->BaseUrl() + "/").c_str()));
  std::vector<char> out(kSize);
  for (auto _ : state) {
    auto control = kavo::AsyncControl::Create();
    auto store = RefPtr<kavo::MemoryHandler>::Adopt(kavo::CreateMemoryHandler({}));
    kavo::AsyncStreamer::Parameters sp;
    sp.asyncControl = control.get();
    sp.downloader = downloader;
    RefPtr<kavo::AsyncStreamer> streamer;
    kavo::AsyncStreamer::Create(streamer, sp);
    RefPtr<kavo::IResidentHandler> handler;
    streamer->CreateStreamingHandler(handler, "other", store.Get());
    kavo::QueryParams q;
    q.kind = kavo::QA_READ_DATA;
    q.key = kKey;
    q.span = {0, kSize};
    q.data = out.data();
    const int32_t e = handler->Query(q).error;
    if (e != kavo::E_SUCCESS) state.SkipWithError(kavo::GetErrorName(e));
    handler.Reset();
    control->Shutdown(true);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_CurlWholeFile(benchmark::State& state) {
  Site& site = Site::Get();
  const std::string url = site.server->BaseUrl() + "/" + site.path;
  for (auto _ : state) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                    const_cast<char*>("/dev/null"), const_cast<char*>(url.c_str()), nullptr};
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("no curl");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

BENCHMARK(BM_AsyncStreamerWholeKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
