// The network loop's costs: actions through the dispatcher, URL parsing and
// formatting, and bulk transfer through one loopback connection against plain
// blocking sockets.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contrib/qhl_url/URL.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace {

using namespace qhl;

// 1 GiB is a whole multiple of the chunk size: 4096 chunks of 256 KiB.
constexpr size_t kEchoBytes = size_t{1} << 30;
constexpr size_t kChunk = 256 * 1024;

void BM_DispatcherPostRun(benchmark::State& state) {
  std::shared_ptr<Network> network;
  if (StandardNetwork::CreateDefault(network) != NET_OK) {
    state.SkipWithError("no network");
    return;
  }
  Dispatcher& d = *network->GetDispatcher();
  uint64_t ran = 0;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    // Each action holds a reference to the local counter. A batch makes 64 posts and then 64
    // RunOnce calls, so the queue is filled before it is drained.
    for (int i = 0; i < kBatch; ++i) d.Post(MakeAction([&ran] { ++ran; }));
    for (int i = 0; i < kBatch; ++i) d.RunOnce();
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  network->Shutdown();
}
BENCHMARK(BM_DispatcherPostRun);

void BM_UrlParseFormat(benchmark::State& state) {
  const char* text =
      "http://cdn.example.test:8080/tpr/product/data/3f/9a/3f9a0c1d2e4b5a6978e1d2c3b4a59687?offset=0&size=16";
  char buffer[256];
  size_t total = 0;
  for (auto _ : state) {
    URL url = URL::FromCString(text);
    // Summing the returned lengths and using the total after the loop keeps the formatting work
    // from being optimized away.
    total += url.Format(buffer, sizeof buffer, URL::ALL);
    benchmark::DoNotOptimize(buffer);
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UrlParseFormat);

// The peer of both echo benchmarks: blocking read and write until end of stream.
void EchoPeer(int fd) {
  // Takes over the descriptor and closes it on every exit. A read of zero means the other side has
  // finished sending, and a negative result is an error; either ends the loop.
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    if (!testing::RawWriteAll(fd, buffer.data(), static_cast<size_t>(n))) break;
  }
  ::close(fd);
}

void BM_LoopbackEcho(benchmark::State& state) {
  std::shared_ptr<Network> network;
  if (StandardNetwork::CreateDefault(network) != NET_OK) {
    state.SkipWithError("no network");
    return;
  }
  std::vector<char> out(kChunk, 'e'), in(kChunk);
  for (auto _ : state) {
    testing::RawListener listener;
    std::shared_ptr<NetworkConnection> c;
    network->CreateConnection(c, testing::Loopback4(listener.port), "");
    // Starts as a failure and is read only once the completion action has set connected.
    NetworkError error = NET_ERR_FAILURE;
    bool connected = false;
    c->Connect(error, MakeAction([&] { connected = true; }));
    while (!connected) network->GetDispatcher()->RunOnce();
    if (error != NET_OK) {
      state.SkipWithError("connect failed");
      return;
    }
    // Accept runs on this thread, before the peer thread starts. The client can finish connecting
    // first because the kernel queues the connection on the listening socket.
    std::thread peer(EchoPeer, listener.Accept());

    size_t sent = 0, received = 0;
    // These flags allow one send and one receive in flight at a time, since each direction has a
    // single buffer, length and error variable that the pending operation uses.
    bool sending = false, receiving = false, failed = false;
    size_t sendLength = 0, recvLength = 0;
    NetworkError sendError = NET_OK, recvError = NET_OK;
    // Starts whatever direction is idle and unfinished. Each completion calls it again, so it is a
    // named std::function captured by reference, and it must outlive the pending operations.
    std::function<void()> pump = [&] {
      if (!sending && sent < kEchoBytes && !failed) {
        sending = true;
        sendLength = std::min(kChunk, kEchoBytes - sent);
        c->Send(out.data(), sendLength, sendError, MakeAction([&] {
                  sending = false;
                  failed |= sendError != NET_OK;
                  sent += sendLength;
                  // Ending the write side gives the peer its end of stream, while the remaining
                  // echoed bytes can still be received.
                  if (sent == kEchoBytes) c->ShutdownWrite();
                  pump();
                }));
      }
      if (!receiving && received < kEchoBytes && !failed) {
        receiving = true;
        // Reset to the full capacity before each receive, because on completion the same variable
        // holds the number of bytes that arrived.
        recvLength = in.size();
        c->Recv(in.data(), recvLength, recvError, MakeAction([&] {
                  receiving = false;
                  // A zero length means the stream ended before the whole gigabyte came back,
                  // which counts as a failure.
                  failed |= recvError != NET_OK || recvLength == 0;
                  received += recvLength;
                  pump();
                }));
      }
    };
    pump();
    while (received < kEchoBytes && !failed) network->GetDispatcher()->RunOnce();
    // After a failed transfer the write side may still be open with the peer waiting in read, so
    // the connection is closed before the join.
    c->Close();
    peer.join();
    if (failed) state.SkipWithError("transfer failed");
  }
  // Counts each byte once, although it crosses the loopback in both directions.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEchoBytes));
  network->Shutdown();
}
BENCHMARK(BM_LoopbackEcho)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopbackEchoRaw(benchmark::State& state) {
  std::vector<char> out(kChunk, 'e'), in(kChunk);
  for (auto _ : state) {
    testing::RawListener listener;
    int fd = testing::RawConnect(listener.port);
    std::thread peer(EchoPeer, listener.Accept());
    // Writing needs its own thread: with blocking sockets, sending everything before reading would
    // fill the buffers in both directions and leave both ends stuck.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kEchoBytes; sent += kChunk)
        if (!testing::RawWriteAll(fd, out.data(), std::min(kChunk, kEchoBytes - sent))) break;
      ::shutdown(fd, SHUT_WR);
    });
    size_t received = 0;
    while (received < kEchoBytes) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    // The writer uses fd, so it must finish before the descriptor is closed.
    writer.join();
    ::close(fd);
    peer.join();
    if (received != kEchoBytes) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEchoBytes));
}
// Wall time is reported because much of the work happens on the writer and peer threads, which
// this thread's CPU time would leave out.
BENCHMARK(BM_LoopbackEchoRaw)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
