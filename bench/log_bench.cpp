/*
 * Measures what logging costs along two paths: a record built by typed adds and handed to an
 * in-memory sink, and a streamed entry that goes to a file sink. The first registers and removes
 * its own sink inside the benchmark function. The second relies on setup and teardown hooks, which
 * share the folder path through a global.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log/crv/LogCore.h"
#include "base/log/crv/Record.h"
#include "base/log/qhav/LogFiles.h"
#include "base/log/qhav/Message.h"
#include "base/log/qhav/SinkRegistry.h"

namespace {

// The untyped first argument is the address given at registration, here the caller's line counter.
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
    // The arguments vary with i so that the formatted text changes; the status, for instance,
    // cycles through 200 to 207.
    crv::log::Record(crv::log::LEVEL_INFO, "net", __FILE__, __LINE__, "request %s status %d offset %x elapsed %d ms")
        .AddString("/cdn/config")
        .AddInt(200 + (i & 7))
        .AddUInt64(0x1234567ULL + i)
        .AddInt64(i & 1023)
        .Emit();
    ++i;
  }
  // The sink writes through a pointer to a local, so it has to be unregistered before this
  // function returns.
  crv::log::RemoveSink(&lines, nullptr);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_CRecordFormat);

std::string g_logFolder;

void OpenProgramLog(const benchmark::State&) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/qh-log-bench-XXXXXX";
  g_logFolder = mkdtemp(pattern);
  qhav::log::AddFileSink(g_logFolder, "quillhaven-setup.log");
}

void CloseProgramLog(const benchmark::State&) {
  qhav::log::Shutdown();
  std::filesystem::remove_all(g_logFolder);
}

// One program-log entry written to the log file, from one or several threads.
void BM_ProgramLogLine(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_INFO) << "Bootstrapper State: "
                                                              << "STATE_UPDATE_AGENT"
                                                              << " step " << i++;
  }
  state.SetItemsProcessed(state.iterations());
}
// The hooks run once around each run, not once per thread, so all eight threads share one sink.
BENCHMARK(BM_ProgramLogLine)->Setup(OpenProgramLog)->Teardown(CloseProgramLog)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
