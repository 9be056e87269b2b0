// The local keyword pass's arithmetic at the size of a large library:
// 50,000 photographs against a 2,000-keyword vocabulary of 512 values,
// first the calibration over all of them, then every photograph's full
// score list (score_all over the library, on the data-parallel pool).
//
// Counters: "GFLOP/s" counts a multiply and an add per value of every dot
// product (2 x photos x keywords x 512, twice: calibration and scoring);
// "vs_peak" divides it by the machine's multiply-and-add peak measured the
// way its data sheet counts it: cores x 16 single-precision operations per
// cycle (8-wide multiply and 8-wide add) x base clock, the clock read from
// /proc/cpuinfo in the same run. The target is at least 0.25. No fused
// multiply-add is used: the sums' bits are fixed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lx_ml/tags.hpp"
#include "lx_ml/testing/vocab.hpp"

namespace {

constexpr std::size_t kPhotos = 50'000;
constexpr std::size_t kKeywords = 2'000;
constexpr std::size_t kDim = 512;

// The lowest clock /proc/cpuinfo reports, in GHz (0 when unknown).
double base_clock_ghz() {
  std::ifstream in("/proc/cpuinfo");
  double lowest = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu MHz")) continue;
    const double mhz = std::stod(line.substr(line.find(':') + 1));
    if (lowest == 0 || mhz < lowest) lowest = mhz;
  }
  return lowest / 1000.0;
}

void BM_CalibrateAndScoreLibrary(benchmark::State& state) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < kKeywords; ++i) words.push_back("keyword " + std::to_string(i));
  auto tagger = lx_ml::tags::ZeroShotTagger::from_parts(words, lx_ml::testing::unit_vectors(kKeywords, kDim, 1));
  if (!tagger) {
    state.SkipWithError(tagger.error().to_string().c_str());
    return;
  }
  const auto photos = lx_ml::testing::unit_vectors(kPhotos, kDim, 2);
  std::atomic<std::uint64_t> kept{0};
  double calibrating = 0, scoring = 0;  // seconds of each half
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto calibration = tagger->calibrate(photos);
    benchmark::DoNotOptimize(calibration);
    const auto calibrated = std::chrono::steady_clock::now();
    tagger->score_all(photos, calibration, [&](std::size_t, std::span<const lx_ml::tags::KeywordScore> scores) {
      kept.fetch_add(scores.front().sigma > 2.0f, std::memory_order_relaxed);
    });
    calibrating += std::chrono::duration<double>(calibrated - start).count();
    scoring += std::chrono::duration<double>(std::chrono::steady_clock::now() - calibrated).count();
  }
  benchmark::DoNotOptimize(kept.load());
  const double flops = 2.0 * 2.0 * double(kPhotos) * double(kKeywords) * double(kDim);
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  // Each half alone (half the operations each).
  state.counters["calibrate_GFLOP/s"] = flops / 2 * double(state.iterations()) / 1e9 / calibrating;
  state.counters["score_all_GFLOP/s"] = flops / 2 * double(state.iterations()) / 1e9 / scoring;
  const double peak = double(std::thread::hardware_concurrency()) * 16.0 * base_clock_ghz();
  state.counters["peak_GFLOP/s"] = peak;
  state.counters["vs_peak"] = flops * double(state.iterations()) / 1e9 / (calibrating + scoring) / peak;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.SetLabel("target: vs_peak >= 0.25");
}
BENCHMARK(BM_CalibrateAndScoreLibrary)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
