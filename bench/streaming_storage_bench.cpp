// Streaming storage on loopback nginx. BM_StreamedRead reads a 512 MiB file
// sequentially through the streamed-file layer while it streams into its
// partial file, against BM_CurlFile, one libcurl GET of the same file.
// BM_LocalRead reads the same file once it is fully local, through the layer,
// against BM_PreadFile, pread of a plain copy.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/file/CurrentStack.h"
#include "base/file/File.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/startup/StreamingStartup.h"
#include "peers/cdn/NginxServer.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSize = 512 * kMiB;
constexpr int32_t kReadSize = static_cast<int32_t>(kMiB);

struct Site {
    std::string dir;
    std::unique_ptr<peers::NginxServer> server;

    static Site& Get() {
        static Site site;
        return site;
    }
    std::string Game() const { return dir + "/game"; }
    std::string Streamed() const { return Game() + "/archive.bin"; }

    // Streaming on over a manifest that streams archive.bin from the CDN.
    void StartStreaming() const {
        if (!InitializeStreaming((Game() + "/manifest.txt").c_str(), nullptr, nullptr, nullptr)) std::abort();
    }
    void StopStreaming() const {
        if (Corvanta::Streaming::IsStreamingEnabled()) Corvanta::File::ShutdownFileModule();
    }

private:
    Site() {
        char pattern[] = "/tmp/qh-streamingstoragebench-XXXXXX";
        dir = mkdtemp(pattern);
        std::filesystem::create_directories(dir + "/cdn/data");
        std::filesystem::create_directories(Game());
        {
            std::ofstream out(dir + "/cdn/data/archive.bin", std::ios::binary);
            std::string block(kMiB, '\0');
            uint64_t x = 88172645463325252ull;
            for (int64_t at = 0; at < kFileSize; at += kMiB) {
                for (char& c : block) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    c = static_cast<char>(x);
                }
                out.write(block.data(), kMiB);
            }
        }
        peers::NginxOptions options;
        options.root = dir + "/cdn";
        options.keepaliveRequests = 100000;
        options.maxSeconds = 1800;
        std::string error;
        server = peers::NginxServer::Start(options, &error);
        if (!server) std::abort();
        std::ofstream(Game() + "/manifest.txt")
            << "server=cdn\n\tlocation=" << server->BaseUrl() << "\nserverpath=p\n\tpath=/data/\n"
            << "file=archive.bin\n\tname=archive.bin\n\tsize=" << kFileSize << "\n\tpath=p\n\tfileversion=1\n";
    }
    ~Site() {
        StopStreaming();
        server.reset();
        std::filesystem::remove_all(dir);
    }
};

// Reads the streamed file front to back through the file API.
bool ReadThroughLayer(const Site& site) {
    Corvanta::File::Handle* handle = nullptr;
    if (!Corvanta::File::Open(site.Streamed().c_str(), Corvanta::File::MODE_READ_EXISTING, &handle)) return false;
    std::string buffer(kMiB, '\0');
    bool ok = true;
    for (int64_t offset = 0; ok && offset < kFileSize; offset += kMiB) {
        int32_t count = kReadSize;
        ok = Corvanta::File::ReadAt(handle, buffer.data(), offset, &count, 0) && count == kReadSize;
    }
    Corvanta::File::Close(handle);
    return ok;
}

void BM_StreamedRead(benchmark::State& state) {
    Site& site = Site::Get();
    for (auto _ : state) {
        state.PauseTiming();
        site.StopStreaming();
        std::filesystem::remove(site.Streamed());
        std::filesystem::remove(site.Streamed() + ".lock");
        site.StartStreaming();
        state.ResumeTiming();
        if (!ReadThroughLayer(site)) {
            state.SkipWithError("streamed read failed");
            break;
        }
    }
    site.StopStreaming();
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_StreamedRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_CurlFile(benchmark::State& state) {
    Site& site = Site::Get();
    const std::string url = site.server->BaseUrl() + "/data/archive.bin";
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
    for (auto _ : state) {
        if (curl_easy_perform(handle) != CURLE_OK) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    curl_easy_cleanup(handle);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_CurlFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LocalRead(benchmark::State& state) {
    Site& site = Site::Get();
    site.StartStreaming();
    if (!ReadThroughLayer(site)) state.SkipWithError("first read failed");  // makes the file local
    for (auto _ : state) {
        if (!ReadThroughLayer(site)) {
            state.SkipWithError("local read failed");
            break;
        }
    }
    site.StopStreaming();
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_LocalRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PreadFile(benchmark::State& state) {
    Site& site = Site::Get();
    const int fd = ::open((site.dir + "/cdn/data/archive.bin").c_str(), O_RDONLY);
    std::string buffer(kMiB, '\0');
    for (auto _ : state) {
        for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
            if (::pread(fd, buffer.data(), kMiB, offset) != kMiB) {
                state.SkipWithError("pread failed");
                break;
            }
        }
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_PreadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
