// The local keyword pass's arithmetic at the size of a large library:
// 50,000 photographs against a 2,000-keyword vocabulary of 512 values,
// first the calibration over all of them, then every photograph's scores
// (score_all on the data-parallel pool, as a pass may run them).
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
#include <fstream>
#include <string>
#include <thread>

#include "lx_core/parallel.hpp"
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
  for (auto _ : state) {
    const auto calibration = tagger->calibrate(photos);
    benchmark::DoNotOptimize(calibration);
    (void)lx_core::parallel::for_each(photos.size(), [&](std::size_t i) -> lx_core::Result<void> {
      const auto scores = tagger->score_all(photos[i], calibration);
      kept.fetch_add(scores.front().sigma > 2.0f, std::memory_order_relaxed);
      return {};
    });
  }
  benchmark::DoNotOptimize(kept.load());
  const double flops = 2.0 * 2.0 * double(kPhotos) * double(kKeywords) * double(kDim);
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  const double peak = double(std::thread::hardware_concurrency()) * 16.0 * base_clock_ghz();
  state.counters["peak_GFLOP/s"] = peak;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.SetLabel("vs_peak = GFLOP/s / peak_GFLOP/s (target >= 0.25)");
}
BENCHMARK(BM_CalibrateAndScoreLibrary)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
