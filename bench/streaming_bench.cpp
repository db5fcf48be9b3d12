// Streaming transport range reads against libcurl on loopback nginx: 64 reads
// of 1 MiB from a plain 64 MiB file through ReadRange, against a reused
// libcurl easy handle fetching the same ranges; and the same reads from the
// file's protected form (MD5 per 64 KiB block, 4 MiB pieces), checked.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/streaming/transport/Transport.h"
#include "peers/cdn/NginxServer.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSize = 64 * kMiB;
constexpr int kBlock = 64 * 1024;
constexpr int kSplit = 4 * 1024 * 1024;

struct Site {
    std::string dir;
    std::unique_ptr<peers::NginxServer> server;
    std::string content;

    static Site& Get() {
        static Site site;
        return site;
    }

private:
    Site() {
        char pattern[] = "/tmp/qh-streamingbench-XXXXXX";
        dir = mkdtemp(pattern);
        content.resize(kFileSize);
        uint64_t x = 88172645463325252ull;
        for (char& c : content) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        std::ofstream(dir + "/plain.bin", std::ios::binary) << content;
        std::string stored;
        for (int64_t at = 0; at < kFileSize; at += kBlock) {
            uint8_t digest[16];
            Corvanta::Hash::MD5(digest, content.data() + at, kBlock);
            char hex[33];
            Corvanta::Hash::DigestToHex(digest, hex, sizeof hex);
            stored.append(content, static_cast<size_t>(at), kBlock);
            stored.append(hex, 32);
        }
        const size_t piece = size_t(kSplit) + size_t(kSplit / kBlock) * 32;
        for (size_t at = 0, n = 0; at < stored.size(); at += piece, ++n)
            std::ofstream(dir + "/prot.bin." + std::to_string(n), std::ios::binary) << stored.substr(at, piece);
        peers::NginxOptions options;
        options.root = dir;
        options.keepaliveRequests = 100000;
        options.maxSeconds = 1800;
        std::string error;
        server = peers::NginxServer::Start(options, &error);
        if (!server) std::abort();
    }
    ~Site() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
};

void ReadAll(benchmark::State& state, const char* remotePath, bool isProtected) {
    Site& site = Site::Get();
    auto* list = new Corvanta::URL::ServerList;
    list->AddServer(site.server->BaseUrl().c_str());
    Corvanta::Streaming::Transport::TransportRequest request(list);
    const Corvanta::Streaming::Transport::TransportValues values{kBlock, kSplit};
    if (isProtected) request.transport = &values;
    request.url = site.server->BaseUrl() + remotePath;
    request.remotePath = remotePath;
    request.maxRetry = 1;
    std::string out(kMiB, '\0');
    for (auto _ : state) {
        for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
            if (!Corvanta::Streaming::Transport::ReadRange(request, out.data(), kFileSize, offset, kMiB) ||
                out.compare(0, 16, site.content, static_cast<size_t>(offset), 16) != 0) {
                state.SkipWithError("read failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_TransportPlainRanges(benchmark::State& state) { ReadAll(state, "/plain.bin", false); }
BENCHMARK(BM_TransportPlainRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TransportProtectedRanges(benchmark::State& state) { ReadAll(state, "/prot.bin", true); }
BENCHMARK(BM_TransportProtectedRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_CurlRanges(benchmark::State& state) {
    Site& site = Site::Get();
    const std::string url = site.server->BaseUrl() + "/plain.bin";
    CURL* handle = curl_easy_init();
    std::string body;
    body.reserve(kMiB);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
            body.clear();
            const std::string range = std::to_string(offset) + "-" + std::to_string(offset + kMiB - 1);
            curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
            if (curl_easy_perform(handle) != CURLE_OK || body.size() != size_t(kMiB)) {
                state.SkipWithError("curl failed");
                curl_easy_cleanup(handle);
                return;
            }
        }
    }
    curl_easy_cleanup(handle);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_CurlRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
