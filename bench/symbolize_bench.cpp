// Symbolication of 1,000 code addresses of this (large) program: the process-wide
// symbol table with its demangler child, cold (tables released before each run)
// and warm, against one addr2line process given the same addresses.
#include <link.h>
#include <stdio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/debug/ElfFile.h"
#include "base/debug/SymbolizeAddress.h"

namespace {

using namespace Corvanta::Debug;

constexpr size_t kAddresses = 1000;

// Asks the kernel for the running program's own path. readlink adds no terminating zero, so the
// string is built from the returned length; on failure it is empty.
std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

uintptr_t ProgramBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* raw) {
        *static_cast<uintptr_t*>(raw) = info->dlpi_addr;
        // A nonzero return ends the walk after the first object, which is the main program itself;
        // going on would overwrite the bias with that of a shared library.
        return 1;
      },
      &bias);
  return bias;
}

// File addresses a little inside 1,000 functions spread over the whole program.
const std::vector<uintptr_t>& FileAddresses() {
  static std::vector<uintptr_t> picked = [] {
    std::vector<uintptr_t> all;
    ElfFile file;
    if (file.Open(SelfPath().c_str()))
      file.ForEachFunction(
          [](void* raw, const ElfFile::Symbol& s) {
            // At least 8 bytes long, so that start + 4 still falls inside the function.
            if (s.size >= 8) static_cast<std::vector<uintptr_t>*>(raw)->push_back(uintptr_t(s.start + 4));
          },
          &all);
    std::vector<uintptr_t> out;
    // Even steps through the list: with 5,000 functions it takes indexes 0, 5, 10 and so on. With
    // fewer than 1,000 some repeat, and an empty list gives no addresses.
    for (size_t i = 0; i < kAddresses && !all.empty(); ++i) out.push_back(all[i * all.size() / kAddresses]);
    return out;
  }();
  return picked;
}

void SymbolizeAll(const std::vector<uintptr_t>& addresses, uintptr_t bias) {
  char name[0x6000];
  uint32_t offset = 0;
  for (uintptr_t a : addresses) {
    // The list holds addresses as the file has them; adding the load bias gives the ones valid in
    // this process.
    SymbolizeAddress(a + bias, name, sizeof name, &offset);
    benchmark::DoNotOptimize(name[0]);
  }
}

void BM_SymbolizeFrames(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  const auto& addresses = FileAddresses();
  const uintptr_t bias = ProgramBias();
  ReleaseSymbolTables();
  // This untimed pass fills the tables, so the warm case measures lookups only.
  if (warm) SymbolizeAll(addresses, bias);
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      ReleaseSymbolTables();
      state.ResumeTiming();
    }
    SymbolizeAll(addresses, bias);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(addresses.size()));
  state.SetLabel(warm ? "warm" : "cold");
}
BENCHMARK(BM_SymbolizeFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Addr2line(benchmark::State& state) {
  const auto& addresses = FileAddresses();
  // addr2line reads the file, so it gets the addresses without the bias. -f asks for function
  // names and -C demangles them.
  std::string command = "addr2line -f -C -e '" + SelfPath() + "'";
  for (uintptr_t a : addresses) {
    char text[32];
    snprintf(text, sizeof text, " 0x%lx", (unsigned long)a);
    command += text;
  }
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("addr2line did not start");
      break;
    }
    char line[8192];
    // Reads to the end of the output, so the time covers every answer.
    size_t lines = 0;
    while (fgets(line, sizeof line, pipe)) ++lines;
    pclose(pipe);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(addresses.size()));
}
BENCHMARK(BM_Addr2line)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
