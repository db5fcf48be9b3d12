// Reading a document and writing it back, against a widely used JSON library's
// default document type doing the same work, on three documents: the largest
// the bundle ships, a 6 MiB array of records and a 6 MiB object of 12,000 keys.
// Each benchmark also reports the peak of heap bytes in use while it ran.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "src/json/Elements.h"
#include "src/json/Reader.h"
#include "src/json/Writer.h"

namespace {

// Heap accounting: every allocation carries its size in a header.
std::atomic<size_t> liveBytes{0};
// Highest value liveBytes has reached since a benchmark last set it back.
std::atomic<size_t> peakBytes{0};

// Asks malloc for 16 bytes more than requested, notes the size at the front and returns the
// address behind it. A request for 100 bytes takes 116. The header is 16 bytes and not just the
// size of a size_t so that the result keeps malloc's 16-byte alignment.
void* Allocate(size_t size) {
  void* block = std::malloc(size + 16);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  // fetch_add returns the count from before the addition, so size is added again to get the new
  // total.
  const size_t live = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = peakBytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak with the current value, so the loop ends as soon as this thread
  // stores its total or another has stored one at least as high.
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + 16;
}

// Steps back over the header to find the address malloc gave and the size to subtract, so it may
// only be given pointers that came from Allocate.
void Release(void* pointer) {
  if (!pointer) return;
  void* block = static_cast<char*>(pointer) - 16;
  liveBytes.fetch_sub(*static_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

// Replaces the global operators for the whole program, so both JSON libraries are counted alike.
// The new and delete forms must stay paired: a plain free of a shifted pointer would corrupt the
// heap.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }

namespace {

// Adds quotes but escapes nothing, so the text must not contain quotes or backslashes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One record in the shape of the Agent's game list.
std::string Record(int i) {
  // All values follow from i, so each run builds the same text. Record 7 has version 1.7.0.1007
  // and product code 100049, and is both installed and playable.
  std::ostringstream out;
  out << "{\"uid\":" << Quoted("game_" + std::to_string(i)) << ",\"name\":\"Game number " << i << " \\\"deluxe\\\"\""
      << ",\"install_dir\":" << Quoted("/Applications/Games/Game " + std::to_string(i))
      << ",\"version\":" << Quoted("1." + std::to_string(i % 40) + ".0." + std::to_string(1000 + i))
      << ",\"product_code\":" << Quoted(std::to_string(100000 + i * 7))
      << ",\"installed\":" << ((i % 3) ? "true" : "false") << ",\"playable\":" << ((i % 5) ? "true" : "false")
      << ",\"size\":" << 1024 * 1024 * (i % 97) << ",\"progress\":" << (i % 100) / 100.0
      << ",\"status\":{\"state\":" << i % 7 << ",\"error\":null,\"download_rate\":" << 1234.5 * (i % 11) << "}"
      << ",\"locales\":[\"enUS\",\"deDE\",\"frFR\"]}";
  return out.str();
}

constexpr size_t kLarge = 6u << 20;

std::string ArrayOfRecords() {
  std::string text = "{\"games\":[";
  // The size is tested before each record, so the text passes kLarge by less than one record plus
  // its comma.
  for (int i = 0; text.size() < kLarge; ++i) text += (i ? "," : "") + Record(i);
  return text + "]}";
}

std::string ObjectOfKeys() {
  constexpr int kKeys = 12000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i) text += ',';
    // 7919 shares no factor with 100,000, so the 12,000 keys are all different, and they come
    // unsorted: 0, 7919, 15838.
    text += Quoted("key_" + std::to_string(i * 7919 % 100000)) + ":";
    // Values padded so that the object comes to about 6 MiB.
    std::string value = Record(i);
    // 6,291,456 / 12,000 is 524, less 12 for the key and punctuation: 512.
    const size_t target = kLarge / kKeys - 12;
    // Also keeps the unsigned subtraction below from wrapping. A 300-byte record gets 192 letters
    // and 10 bytes of syntax before its closing brace, 502 in all.
    if (value.size() + 20 < target)
      value.insert(value.size() - 1, ",\"note\":" + Quoted(std::string(target - value.size() - 20, 'n')));
    text += value;
  }
  return text + "}";
}

// The largest JSON document among the bundle's resources.
std::string BundleLargest() {
  std::filesystem::path largest;
  uintmax_t size = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QH_SOURCE_DIR "/resources")) {
    if (entry.is_regular_file() && entry.path().extension() == ".json" && entry.file_size() > size) {
      size = entry.file_size();
      largest = entry.path();
    }
  }
  std::ifstream file(largest, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const std::string& Document(int index) {
  // All three are built on the first call, so their bytes are already in the baseline that the
  // benchmarks read afterwards. The order must match the names in Label.
  static const std::vector<std::string> documents = {BundleLargest(), ArrayOfRecords(), ObjectOfKeys()};
  return documents.at(static_cast<size_t>(index));
}

void Label(benchmark::State& state, const std::string& text) {
  static const char* names[] = {"bundle-largest", "array-of-records", "object-of-12000-keys"};
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JsonParseWrite(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  const size_t before = liveBytes.load();
  // Starts the peak at the present level, so the counter shows only what the loop adds on top of
  // the documents.
  peakBytes = before;
  for (auto _ : state) {
    std::string out;
    {
      // The inner scope destroys the parsed object in each iteration, so its teardown is timed
      // too.
      json::Object object;
      json::Reader::Read(text, object);
      json::Writer(out).Visit(object);
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_MB"] = static_cast<double>(peakBytes.load() - before) / 1e6;
  Label(state, text);
}
BENCHMARK(BM_JsonParseWrite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_JsonParseWriteNlohmann(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  const size_t before = liveBytes.load();
  peakBytes = before;
  for (auto _ : state) {
    std::string out;
    {
      nlohmann::json document = nlohmann::json::parse(text);
      out = document.dump(1, '\t');
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_MB"] = static_cast<double>(peakBytes.load() - before) / 1e6;
  Label(state, text);
}
BENCHMARK(BM_JsonParseWriteNlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
