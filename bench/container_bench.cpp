// Objects written then read through the container handler, against the same
// bytes written and read as one plain file per object with pwrite/pread: the
// fair floor flushes each file (fdatasync) before the next is written, as the
// container makes each object durable before it acknowledges it; the other
// floor never flushes. Each runs with one thread and with four storing at
// once (the objects shared out between them).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kavo/container/ContainerHandler.h"

namespace {

using namespace kavo;

constexpr uint32_t kObjects = 10000;
constexpr uint32_t kObjectSize = 64 * 1024;

std::string MakeDir() {
  char pattern[] = "/tmp/container-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

void RemoveDir(const std::string& dir) {
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::abort();
}

Key ObjectKey(uint32_t i) {
  uint8_t b[16] = {};
  uint64_t mixed = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(b, &mixed, 8);
  std::memcpy(b + 8, &i, 4);
  return Key(b, 16);
}

std::vector<uint8_t> Payload() {
  std::vector<uint8_t> data(kObjectSize);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>(x = x * 1103515245u + 12345u);
  return data;
}

// Objects [0, kObjects) shared out between the threads, each with buffers of its own: thread t takes every
// threads-th object from t.
void OnThreads(int threads, const std::function<void(uint32_t first, uint32_t step, std::vector<uint8_t>& data,
                                                     std::vector<uint8_t>& back)>& work) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      std::vector<uint8_t> data = Payload(), back(kObjectSize);
      work(static_cast<uint32_t>(t), static_cast<uint32_t>(threads), data, back);
    });
  }
  for (auto& thread : running) thread.join();
}

// Every case: one thread, then four; three rounds each, by the clock.
void OneAndFourThreads(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

void BM_ContainerWriteRead(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = MakeDir();
    ContainerHandlerParams params;
    params.path = dir + "/data";
    ::mkdir(params.path.c_str(), 0777);
    Error error = E_SUCCESS;
    Corvanta::Lock::RefPtr<ContainerHandler> handler = MakeContainerHandler(params, &error);
    if (!handler) std::abort();
    state.ResumeTiming();
    OnThreads(threads, [&](uint32_t first, uint32_t step, std::vector<uint8_t>& data, std::vector<uint8_t>&) {
      for (uint32_t i = first; i < kObjects; i += step) {
        std::memcpy(data.data(), &i, 4);
        QueryParams q;
        q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
        q.key = ObjectKey(i);
        q.maxSize = kObjectSize;
        q.span = {0, kObjectSize};
        q.data = data.data();
        if (handler->Query(q).error != E_SUCCESS) std::abort();
      }
    });
    OnThreads(threads, [&](uint32_t first, uint32_t step, std::vector<uint8_t>&, std::vector<uint8_t>& back) {
      for (uint32_t i = first; i < kObjects; i += step) {
        QueryParams q;
        q.kind = QA_READ_DATA;
        q.key = ObjectKey(i);
        q.span = {0, kObjectSize};
        q.data = back.data();
        if (handler->Query(q).error != E_SUCCESS || std::memcmp(back.data(), &i, 4) != 0) std::abort();
      }
    });
    state.PauseTiming();
    handler.Reset();
    RemoveDir(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kObjects} * kObjectSize * 2);
}
BENCHMARK(BM_ContainerWriteRead)->Apply(OneAndFourThreads);

void PlainFilesWriteRead(benchmark::State& state, bool flush) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = MakeDir();
    state.ResumeTiming();
    OnThreads(threads, [&](uint32_t first, uint32_t step, std::vector<uint8_t>& data, std::vector<uint8_t>&) {
      char path[512];
      for (uint32_t i = first; i < kObjects; i += step) {
        std::memcpy(data.data(), &i, 4);
        std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), ObjectKey(i).ToHexString().c_str());
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::pwrite(fd, data.data(), kObjectSize, 0) != kObjectSize) std::abort();
        if (flush && ::fdatasync(fd) != 0) std::abort();
        ::close(fd);
      }
    });
    OnThreads(threads, [&](uint32_t first, uint32_t step, std::vector<uint8_t>&, std::vector<uint8_t>& back) {
      char path[512];
      for (uint32_t i = first; i < kObjects; i += step) {
        std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), ObjectKey(i).ToHexString().c_str());
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::pread(fd, back.data(), kObjectSize, 0) != kObjectSize || std::memcmp(back.data(), &i, 4) != 0)
          std::abort();
        ::close(fd);
      }
    });
    state.PauseTiming();
    RemoveDir(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kObjects} * kObjectSize * 2);
}

// The fair floor: every file on the disk before the next is written.
void BM_PlainFilesSyncedWriteRead(benchmark::State& state) { PlainFilesWriteRead(state, true); }
BENCHMARK(BM_PlainFilesSyncedWriteRead)->Apply(OneAndFourThreads);

void BM_PlainFilesWriteRead(benchmark::State& state) { PlainFilesWriteRead(state, false); }
BENCHMARK(BM_PlainFilesWriteRead)->Apply(OneAndFourThreads);

}  // namespace

BENCHMARK_MAIN();
