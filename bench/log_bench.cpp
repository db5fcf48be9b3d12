#include <benchmark/benchmark.h>

#include "base/log/crv/LogCore.h"
#include "base/log/crv/Record.h"

namespace {

void DiscardLine(void* count, int, const char*, const char* text) {
  ++*static_cast<long*>(count);
  benchmark::DoNotOptimize(text);
}

// One C-style record with four typed adds, formatted and dispatched to one sink.
void BM_CRecordFormat(benchmark::State& state) {
  long lines = 0;
  crv::log::AddSink(&lines, crv::log::LEVEL_NOISE, nullptr, DiscardLine);
  int i = 0;
  for (auto _ : state) {
    crv::log::Record(crv::log::LEVEL_INFO, "net", __FILE__, __LINE__,
                     "request %s status %d offset %x elapsed %d ms")
        .AddString("/cdn/config")
        .AddInt(200 + (i & 7))
        .AddUInt64(0x1234567ULL + i)
        .AddInt64(i & 1023)
        .Emit();
    ++i;
  }
  crv::log::RemoveSink(&lines, nullptr);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_CRecordFormat);

}  // namespace

BENCHMARK_MAIN();
