// The organising step that ends every import: the culling organiser over a
// whole library of analysed photographs with 512-float embeddings, with the
// organiser's defaults and with a learned taste (per-kind weights and 500
// offset anchors, the most the grade store hands out).
#include <benchmark/benchmark.h>

#include "../lx-core/tests/organize_shoot.hpp"
#include "measure.hpp"
#include "lx_core/organize.hpp"

namespace {

using lx_core::organize::OrganizeConfig;

void BM_Organize(benchmark::State& state) {
  const auto inputs = lx_core::organize::testing::day_of_shooting(static_cast<std::size_t>(state.range(0)), 7);
  const OrganizeConfig config;
  for (auto _ : state) benchmark::DoNotOptimize(lx_core::organize::organize(inputs, config));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Organize)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four kinds and 500 offset anchors taken from the shoot itself.
OrganizeConfig learned_taste(const std::vector<lx_core::organize::OrganizeInput>& inputs) {
  OrganizeConfig config;
  config.kinds.emplace();
  config.offsets.emplace();
  for (std::size_t k = 0; k < 4; ++k) config.kinds->push_back({inputs[k * 997].embedding, lx_core::grade::kUnitWeights});
  for (std::size_t a = 0; a < 500; ++a) config.offsets->push_back({inputs[a * 37].embedding, 3.0f});
  return config;
}

void BM_OrganizeLearnedTaste(benchmark::State& state) {
  const auto inputs = lx_core::organize::testing::day_of_shooting(static_cast<std::size_t>(state.range(0)), 7);
  const OrganizeConfig config = learned_taste(inputs);
  for (auto _ : state) benchmark::DoNotOptimize(lx_core::organize::organize(inputs, config));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrganizeLearnedTaste)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The learned scoring alone on one thread (each photograph's kind and
// offset from 4 centroids and 500 anchors): the comparisons' own speed,
// which a busy machine disturbs less than the whole organise on every core.
// "multiply_adds" per second counts one per element of every comparison.
void BM_LearnedScoringOneThread(benchmark::State& state) {
  const auto inputs = lx_core::organize::testing::day_of_shooting(static_cast<std::size_t>(state.range(0)), 7);
  const OrganizeConfig config = learned_taste(inputs);
  const lx_core::organize::LearnedLayout layout(config);
  std::vector<std::span<const float>> embeddings(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) embeddings[i] = inputs[i].embedding;
  std::vector<lx_core::grade::ScoreConfig> out(inputs.size());
  for (auto _ : state) {
    config.score_configs_for(embeddings, out, layout);
    benchmark::DoNotOptimize(out.data());
  }
  const double products = static_cast<double>(inputs.size()) * (config.kinds->size() + config.offsets->size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["multiply_adds"] = benchmark::Counter(
      products * lx_core::organize::testing::kDim * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LearnedScoringOneThread)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Learned taste against the default, timed one after the other in each
// repetition so both see the same load. Counters: wall and CPU seconds and
// peak MiB of each ("ours_*" the learned taste, "default_*" the default),
// "ratio" learned over default in wall time, and the load average.
void BM_OrganizeLearnedTasteOverDefault(benchmark::State& state) {
  const auto inputs = lx_core::organize::testing::day_of_shooting(20000, 7);
  const OrganizeConfig plain;
  const OrganizeConfig learned = learned_taste(inputs);
  bench::Usage ours, theirs;
  for (auto _ : state) {
    theirs = bench::in_process([&] { return !lx_core::organize::organize(inputs, plain).verdicts.empty(); });
    ours = bench::in_process([&] { return !lx_core::organize::organize(inputs, learned).verdicts.empty(); });
  }
  bench::report(state, ours, theirs, "default");
  state.counters["load"] = bench::load_average();
}
BENCHMARK(BM_OrganizeLearnedTasteOverDefault)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
