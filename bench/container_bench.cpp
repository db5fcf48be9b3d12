// Objects written then read through the container handler, against the same
// bytes written and read as one plain file per object with pwrite/pread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

void BM_ContainerWriteRead(benchmark::State& state) {
  std::vector<uint8_t> data = Payload(), back(kObjectSize);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = MakeDir();
    ContainerHandlerParams params;
    params.path = dir + "/data";
    ::mkdir(params.path.c_str(), 0777);
    Error error = E_SUCCESS;
    ContainerHandler* handler = CreateContainerHandler(params, &error);
    if (handler == nullptr) std::abort();
    state.ResumeTiming();
    for (uint32_t i = 0; i < kObjects; ++i) {
      std::memcpy(data.data(), &i, 4);
      QueryParams q;
      q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
      q.key = ObjectKey(i);
      q.maxSize = kObjectSize;
      q.span = {0, kObjectSize};
      q.data = data.data();
      if (handler->Query(q).error != E_SUCCESS) std::abort();
    }
    for (uint32_t i = 0; i < kObjects; ++i) {
      QueryParams q;
      q.kind = QA_READ_DATA;
      q.key = ObjectKey(i);
      q.span = {0, kObjectSize};
      q.data = back.data();
      if (handler->Query(q).error != E_SUCCESS || std::memcmp(back.data(), &i, 4) != 0) std::abort();
    }
    state.PauseTiming();
    handler->Release();
    RemoveDir(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kObjects} * kObjectSize * 2);
}
BENCHMARK(BM_ContainerWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainFilesWriteRead(benchmark::State& state) {
  std::vector<uint8_t> data = Payload(), back(kObjectSize);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = MakeDir();
    state.ResumeTiming();
    char path[512];
    for (uint32_t i = 0; i < kObjects; ++i) {
      std::memcpy(data.data(), &i, 4);
      std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), ObjectKey(i).ToHexString().c_str());
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::pwrite(fd, data.data(), kObjectSize, 0) != kObjectSize) std::abort();
      ::close(fd);
    }
    for (uint32_t i = 0; i < kObjects; ++i) {
      std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), ObjectKey(i).ToHexString().c_str());
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::pread(fd, back.data(), kObjectSize, 0) != kObjectSize || std::memcmp(back.data(), &i, 4) != 0)
        std::abort();
      ::close(fd);
    }
    state.PauseTiming();
    RemoveDir(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kObjects} * kObjectSize * 2);
}
BENCHMARK(BM_PlainFilesWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
