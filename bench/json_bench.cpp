// Reading and writing a game-list document of about 1 MiB, against a widely used
// JSON library doing the same work.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "src/json/Elements.h"
#include "src/json/Reader.h"
#include "src/json/Writer.h"

namespace {

// The shape of the Agent's game list: an array of games, each with a few strings,
// numbers, flags and a small nested status object.
const std::string& GameListText() {
  static const std::string text = [] {
    json::Object root;
    json::Array& games = root["games"].MakeArray();
    std::string written;
    for (int i = 0; written.size() < (1u << 20); ++i) {
      json::Object game;
      game["uid"] = "game_" + std::to_string(i);
      game["name"] = "Game number " + std::to_string(i) + " \"deluxe\"";
      game["install_dir"] = "/Applications/Games/Game " + std::to_string(i);
      game["version"] = "1." + std::to_string(i % 40) + ".0." + std::to_string(1000 + i);
      game["product_code"] = std::to_string(100000 + i * 7);
      game["installed"] = (i % 3) != 0;
      game["playable"] = (i % 5) != 0;
      game["size"] = 1024.0 * 1024.0 * (i % 97);
      game["progress"] = (i % 100) / 100.0;
      json::Object& status = game["status"].MakeObject();
      status["state"] = i % 7;
      status["error"] = 0;
      status["download_rate"] = 1234.5 * (i % 11);
      json::Array& locales = game["locales"].MakeArray();
      locales.Append("enUS");
      locales.Append("deDE");
      locales.Append("frFR");
      games.Append(game);
      if (i % 64 == 0) {
        written.clear();
        json::Writer(written).Visit(root);
      }
    }
    written.clear();
    json::Writer(written).Visit(root);
    return written;
  }();
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = GameListText();
  for (auto _ : state) {
    json::Object object;
    json::Reader::Read(text, object);
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonParseNlohmann(benchmark::State& state) {
  const std::string& text = GameListText();
  for (auto _ : state) {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseNlohmann)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
  json::Object object;
  json::Reader::Read(GameListText(), object);
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    json::Writer(out).Visit(object);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

void BM_JsonWriteNlohmann(benchmark::State& state) {
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(GameListText());
  size_t size = 0;
  for (auto _ : state) {
    std::string out = document.dump(1, '\t');
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_JsonWriteNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
