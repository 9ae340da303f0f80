// Resolves client spellings of model ids against the built-in capability document
// (every model of the embedded public-catalog snapshot): through the prebuilt
// ModelIndex and through the one-off scan. Reports resolutions per second.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "catalog/model_capabilities.hpp"
#include "catalog/model_index.hpp"
#include "catalog/model_resolution.hpp"

namespace {

using nlohmann::json;
namespace catalog = tessary::catalog;

const std::vector<std::string> kQueries{
    "claude-sonnet-4-20250514", "models/gemini-2.5-pro",     "gpt-4.1-20250414", "openai/gpt-5", "GLM-4.5",
    "kimi-k2-0905-preview",     "anthropic/claude-sonnet-4", "no-such-model",
};

const json &document() {
  static const json doc = catalog::builtin_model_capabilities().value();
  return doc;
}

void BM_IndexedLookup(benchmark::State &state) {
  const catalog::ModelIndex index = catalog::build_model_index(document());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(catalog::find_indexed_entry(index, kQueries[i++ % kQueries.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexedLookup);

void BM_ScanLookup(benchmark::State &state) {
  const json &entries = document()["modelsDev"];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(catalog::canonical_model_entry(entries, kQueries[i++ % kQueries.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanLookup);

void BM_BuildIndex(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(catalog::build_model_index(document()));
}
BENCHMARK(BM_BuildIndex);

}  // namespace
