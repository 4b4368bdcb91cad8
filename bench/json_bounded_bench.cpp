// Parsing one large message (an IPC line or page call carrying an array of N
// objects) with the depth-bounded parser, against a plain nlohmann::json::parse
// of the same bytes. Both should grow linearly with N; 100,000 objects should
// take well under half a second in a release build.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "record_io/bounded.h"

namespace {

std::string message_with_objects(int count) {
  std::string text = R"({"id":1,"cmd":"remove_tasks","args":{"tasks":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"gid":")" + std::to_string(1000000 + i) +
            R"(","name":"file.bin","options":{"dir":"/tmp","split":"4"}})";
  }
  text += "]}}";
  return text;
}

void BM_ParseBounded(benchmark::State& state) {
  const std::string text = message_with_objects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = kestrune::record_io::parse_bounded(text);
    benchmark::DoNotOptimize(parsed.value);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBounded)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_ParsePlain(benchmark::State& state) {
  const std::string text = message_with_objects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlain)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
