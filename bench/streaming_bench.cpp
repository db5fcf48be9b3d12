// Streaming transport range reads against libcurl on loopback nginx: 64 reads
// of 1 MiB from a plain 64 MiB file through ReadRange, against libcurl fetching
// the same ranges with as many in flight as the transport keeps (the range read
// and the two it fetches ahead: three easy handles on one multi handle); and
// the same reads from the file's protected form (MD5 per 64 KiB block, 4 MiB
// pieces). Every byte read is compared with the file outside the timed part.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/streaming/transport/Transport.h"
#include "bench/NginxSite.h"
#include "peers/cdn/NginxServer.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSize = 64 * kMiB;
// kBlock and kSplit shape the stored pieces and are also passed to the transport. Both uses must
// agree, and kSplit must stay a multiple of kBlock.
constexpr int kBlock = 64 * 1024;
constexpr int kSplit = 4 * 1024 * 1024;

struct Site : bench::ServedFolder {
  // The plain bytes, kept in memory as the reference for each comparison.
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
    // The xorshift state must not start at zero, because it would then stay zero and fill the file
    // with zeros.
    uint64_t x = 88172645463325252ull;
    for (char& c : content) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(dir + "/plain.bin", std::ios::binary) << content;
    std::string stored;
    for (int64_t at = 0; at < kFileSize; at += kBlock) {
      uint8_t digest[16];
      Corvanta::Hash::MD5(digest, content.data() + at, kBlock);
      // 32 hex digits and a terminator; only the digits are stored.
      char hex[33];
      Corvanta::Hash::DigestToHex(digest, hex, sizeof hex);
      // Each block is followed directly by its digest, so 65536 bytes become 65568 and the whole
      // stored form is 67141632 bytes.
      stored.append(content, static_cast<size_t>(at), kBlock);
      stored.append(hex, 32);
    }
    // 4 MiB of content plus 64 digests of 32 bytes, 4196352 in all. A cut therefore falls between
    // a digest and the next block, and the file makes 16 pieces, numbered 0 to 15.
    const size_t piece = size_t(kSplit) + size_t(kSplit / kBlock) * 32;
    for (size_t at = 0, n = 0; at < stored.size(); at += piece, ++n)
      std::ofstream(dir + "/prot.bin." + std::to_string(n), std::ios::binary) << stored.substr(at, piece);
    server = bench::StartNginx(dir);
  }
};

void ReadAll(benchmark::State& state, const char* remotePath, bool isProtected) {
  Site& site = Site::Get();
  auto* list = new Corvanta::URL::ServerList;
  list->AddServer(site.server->BaseUrl().c_str());
  Corvanta::Streaming::Transport::TransportRequest request(list);
  const Corvanta::Streaming::Transport::TransportValues values{kBlock, kSplit};
  // The request keeps a pointer to `values`, which therefore has to outlive every ReadRange call
  // below.
  if (isProtected) request.transport = &values;
  request.url = site.server->BaseUrl() + remotePath;
  // For the protected file this is the name without a piece number; the files on disk are
  // /prot.bin.0 and onward.
  request.remotePath = remotePath;
  request.maxRetry = 1;
  std::string out(kFileSize, '\0');
  for (auto _ : state) {
    // 64 reads in file order, one after another, each landing at its own offset in the buffer.
    for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
      if (!Corvanta::Streaming::Transport::ReadRange(request, out.data() + offset, kFileSize, offset, kMiB))
        return state.SkipWithError("read failed");
    }
    state.PauseTiming();
    const bool same = out == site.content;
    // Cleared so that bytes left from this round cannot make a later, incomplete one pass the
    // comparison.
    out.assign(kFileSize, '\0');
    state.ResumeTiming();
    if (!same) return state.SkipWithError("bytes differ from the file");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_TransportPlainRanges(benchmark::State& state) { ReadAll(state, "/plain.bin", false); }
// Wall time, because a read mostly waits on the network and CPU time would miss that.
BENCHMARK(BM_TransportPlainRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TransportProtectedRanges(benchmark::State& state) { ReadAll(state, "/prot.bin", true); }
BENCHMARK(BM_TransportProtectedRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The transport's depth: the range being read and the two fetched ahead of it.
constexpr int kInFlight = 3;

// Where one range's bytes go and how many have arrived, which is also the position for the next
// chunk.
struct RangeTarget {
  char* at = nullptr;
  size_t received = 0;
};

// The libcurl write callback. Returning less than it was given makes libcurl fail the transfer, so
// a reply longer than its range cannot spill into the neighbouring one. With 1040000 bytes
// received, a chunk of 16384 would pass 1048576 and is refused.
size_t Place(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<RangeTarget*>(user);
  const size_t length = size * count;
  if (target->received + length > size_t(kMiB)) return 0;
  std::memcpy(target->at + target->received, data, length);
  target->received += length;
  return length;
}

// Fetches every 1 MiB range of the file into `out`, keeping kInFlight requests going.
bool CurlAllRanges(CURLM* multi, CURL* const (&handles)[kInFlight], const std::string& url, char* out) {
  // libcurl holds pointers to these entries during the transfers, so they sit in a fixed array.
  RangeTarget targets[kInFlight];
  std::string ranges[kInFlight];
  int64_t next = 0;
  auto start = [&](int slot) {
    targets[slot] = RangeTarget{out + next, 0};
    // HTTP ranges include their last byte: the first is 0-1048575, the second 1048576-2097151.
    ranges[slot] = std::to_string(next) + "-" + std::to_string(next + kMiB - 1);
    CURL* handle = handles[slot];
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Bypasses any proxy set in the environment, which would distort a loopback measurement.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_RANGE, ranges[slot].c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Place);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &targets[slot]);
    // Carries the slot number in the handle's private pointer, so a finished transfer can be
    // matched to its target.
    curl_easy_setopt(handle, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<intptr_t>(slot)));
    curl_multi_add_handle(multi, handle);
    next += kMiB;
  };
  int running = 0;
  for (int slot = 0; slot < kInFlight && next < kFileSize; ++slot) start(slot), ++running;
  while (running > 0) {
    int still = 0;
    if (curl_multi_perform(multi, &still) != CURLM_OK) return false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* slotPointer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slotPointer);
      const int slot = static_cast<int>(reinterpret_cast<intptr_t>(slotPointer));
      // Read before the handle is removed, since removal invalidates the message. The byte count
      // catches replies that ended without error but were too short.
      const bool ok = message->data.result == CURLE_OK && targets[slot].received == size_t(kMiB);
      // A handle must leave the multi handle before start() can add it again for the next range.
      curl_multi_remove_handle(multi, message->easy_handle);
      --running;
      if (!ok) return false;
      if (next < kFileSize) start(slot), ++running;
    }
    // Sleeps until a socket is ready, for at most a second, instead of spinning on
    // curl_multi_perform.
    if (running > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return false;
  }
  return true;
}

void BM_CurlRanges(benchmark::State& state) {
  Site& site = Site::Get();
  const std::string url = site.server->BaseUrl() + "/plain.bin";
  // Made once for all rounds, so connections stay open and later requests reuse them.
  CURLM* multi = curl_multi_init();
  CURL* handles[kInFlight];
  for (CURL*& handle : handles) handle = curl_easy_init();
  std::string out(kFileSize, '\0');
  for (auto _ : state) {
    if (!CurlAllRanges(multi, handles, url, out.data())) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    const bool same = out == site.content;
    out.assign(kFileSize, '\0');
    state.ResumeTiming();
    if (!same) {
      state.SkipWithError("bytes differ from the file");
      break;
    }
  }
  // The easy handles are released before the multi handle, the order libcurl asks for.
  for (CURL* handle : handles) curl_easy_cleanup(handle);
  curl_multi_cleanup(multi);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_CurlRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
