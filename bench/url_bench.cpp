// URL downloads against libcurl on loopback nginx:
//   BM_UrlDownload1GiB / BM_CurlMemory1GiB  a 1 GiB file in one synchronous download, each download the
//       first of a fresh process (the body's pages are new each time, as for a user), against libcurl
//       delivering the whole body into memory in a fresh process of its own: the same contract;
//   BM_CurlCli1GiB  the curl command writing to /dev/null, for reference (it holds no body);
//   BM_UrlSmall / BM_CurlSmall  10,000 sequential 1 KiB GETs on one reused handle against libcurl's
//       own easy handle doing the same.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/streaming/url/Download.h"
#include "bench/ChildTiming.h"
#include "bench/NginxSite.h"
#include "peers/cdn/NginxServer.h"

// POSIX leaves this declaration to the program; BM_CurlCli1GiB passes it on so that curl gets this
// process's environment.
extern char** environ;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr int kSmallCount = 10000;
constexpr uint64_t kSmallSize = 1024;

// One folder and one server for all benchmarks here, set up by the first call of Get.
struct Site : bench::ServedFolder {
  static Site& Get() {
    static Site site;
    return site;
  }
  std::string Url(const char* file) const { return server->BaseUrl() + "/" + file; }

 private:
  Site() {
    char pattern[] = "/tmp/qh-urlbench-XXXXXX";
    dir = mkdtemp(pattern);
    for (auto [name, size] : {std::pair{"big.bin", kGiB}, std::pair{"small.bin", kSmallSize}}) {
      // ftruncate only sets the length: the files read as zeros and no content has to be written,
      // not even for the 1 GiB one.
      int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)::ftruncate(fd, static_cast<off_t>(size));
        ::close(fd);
      }
    }
    server = bench::StartNginx(dir);
  }
};

// A synchronous GET that counts what it receives.
class CountingCallback : public Corvanta::URL::DownloadCallback {
 public:
  uint64_t bytes = 0;
  Corvanta::URL::DownloadResult result = Corvanta::URL::URL_FAILED;

  bool WantsContent() override { return true; }
  void OnStatusCode(int) override {}
  uint32_t GetTimeoutMs() override { return 600000; }
  bool IsCancelled() override { return false; }
  // The callers depend on this: they keep the callback on their stack and read its byte count as
  // soon as StartDownload returns.
  bool IsSynchronous() override { return true; }
  void Wait() override {}
  bool OnData(const uint8_t*, uint32_t length) override {
    bytes += length;
    return true;
  }
  // Exactly the length of the larger file, so both files fit.
  uint64_t GetMaxBodyLength() override { return kGiB; }
  void OnComplete(Corvanta::URL::DownloadResult r) override { result = r; }
};

// Runs the given download in a new child for each iteration and reports the time that
// SecondsInChild returns, where a negative value means failure. Asking for the URL first starts
// the server in this process, outside the measured time.
void TimeFreshDownloads(benchmark::State& state, bool (*download)(const std::string&)) {
  const std::string url = Site::Get().Url("big.bin");
  for (auto _ : state) {
    const double seconds = bench::SecondsInChild([&] { return download(url); });
    if (seconds < 0) {
      state.SkipWithError("download failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}

bool UrlDownload(const std::string& url) {
  CountingCallback callback;
  // Success alone is not enough: a body of any other length also counts as a failure.
  return Corvanta::URL::StartDownload(url.c_str(), &callback) && callback.bytes == kGiB;
}

// What Append gets as its user pointer. The handle is there so that the callback can ask for the
// announced length.
struct Body {
  CURL* handle = nullptr;
  std::string bytes;
};

// Appends to the body, reserving its announced length first, as a program holding a whole body would.
size_t Append(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  // True for the first piece only. If no length was announced, nothing is reserved and the string
  // grows as data comes in.
  if (body->bytes.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(body->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      body->bytes.reserve(static_cast<size_t>(length));
  }
  body->bytes.append(data, size * count);
  // libcurl aborts the transfer if the callback returns any other count than it was given.
  return size * count;
}

bool CurlIntoMemory(const std::string& url) {
  Body body;
  body.handle = curl_easy_init();
  curl_easy_setopt(body.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(body.handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(body.handle, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(body.handle, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(body.handle) == CURLE_OK && body.bytes.size() == kGiB;
  curl_easy_cleanup(body.handle);
  return ok;
}

void BM_UrlDownload1GiB(benchmark::State& state) { TimeFreshDownloads(state, &UrlDownload); }
// UseManualTime makes the library use the seconds set in TimeFreshDownloads instead of its own
// clock.
BENCHMARK(BM_UrlDownload1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_CurlMemory1GiB(benchmark::State& state) { TimeFreshDownloads(state, &CurlIntoMemory); }
BENCHMARK(BM_CurlMemory1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_CurlCli1GiB(benchmark::State& state) {
  const std::string url = Site::Get().Url("big.bin");
  for (auto _ : state) {
    // -f turns an HTTP error into a nonzero exit code, which the check below relies on.
    const char* argv[] = {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // The order matters: waitpid runs only after a successful spawn, and the status is read only
    // after a successful wait.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
// The work happens in another process, so this one's CPU time would say little; wall time is used.
BENCHMARK(BM_CurlCli1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UrlSmall(benchmark::State& state) {
  const std::string url = Site::Get().Url("small.bin");
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; ++i) {
      // A new callback for each request, so the count starts at zero and can be compared with one
      // file's size.
      CountingCallback callback;
      if (!Corvanta::URL::StartDownload(url.c_str(), &callback) || callback.bytes != kSmallSize) {
        state.SkipWithError("download failed");
        return;
      }
    }
  }
  // Items are single requests: 3 iterations of 10,000 make 30,000.
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}
BENCHMARK(BM_UrlSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps nothing but the length. The user pointer must be to a uint64_t, as in BM_CurlSmall.
size_t Discard(char*, size_t size, size_t count, void* counted) {
  *static_cast<uint64_t*>(counted) += size * count;
  return size * count;
}

void BM_CurlSmall(benchmark::State& state) {
  const std::string url = Site::Get().Url("small.bin");
  // One handle for all requests, so libcurl can keep its connection open between them. It is
  // created and freed outside the timed loop.
  CURL* handle = curl_easy_init();
  for (auto _ : state) {
    for (int i = 0; i < kSmallCount; ++i) {
      uint64_t bytes = 0;
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
      // Needed for each request, since bytes is a new variable every time round; the handle would
      // otherwise keep the old pointer.
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bytes);
      if (curl_easy_perform(handle) != CURLE_OK || bytes != kSmallSize) {
        state.SkipWithError("curl failed");
        // The early return skips the cleanup after the loop, so the handle is freed here.
        curl_easy_cleanup(handle);
        return;
      }
    }
  }
  curl_easy_cleanup(handle);
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}
BENCHMARK(BM_CurlSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
