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
// multiply-add is used: the sums' bits are fixed. The machine is shared:
// "cores_used" and "load_1min" tell how much of it the run had.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "lx_ml/tags.hpp"
#include "lx_ml/testing/vocab.hpp"
#include "measure.hpp"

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
  const double load = bench::load_average();
  double calibrating = 0, scoring = 0, cpu = 0;  // wall seconds of each half, CPU seconds of both
  for (auto _ : state) {
    lx_ml::tags::Calibration calibration;
    const bench::Usage first = bench::in_process([&] {
      calibration = tagger->calibrate(photos);
      return calibration.photos == kPhotos;
    });
    const bench::Usage second = bench::in_process([&] {
      tagger->score_all(photos, calibration, [&](std::size_t, std::span<const lx_ml::tags::KeywordScore> scores) {
        kept.fetch_add(scores.front().sigma > 2.0f, std::memory_order_relaxed);
      });
      return true;
    });
    if (!first.ok) state.SkipWithError("the calibration left photos out");
    calibrating += first.wall_s;
    scoring += second.wall_s;
    cpu += first.cpu_s + second.cpu_s;
  }
  benchmark::DoNotOptimize(kept.load());
  const double flops = 2.0 * 2.0 * double(kPhotos) * double(kKeywords) * double(kDim);
  const double runs = double(state.iterations());
  state.counters["GFLOP/s"] = flops * runs / 1e9 / (calibrating + scoring);
  // Each half alone (half the operations each).
  state.counters["calibrate_GFLOP/s"] = flops / 2 * runs / 1e9 / calibrating;
  state.counters["score_all_GFLOP/s"] = flops / 2 * runs / 1e9 / scoring;
  // How much of the machine the run had: the processors' seconds it used
  // per second, and the load average when it started.
  state.counters["cores_used"] = cpu / (calibrating + scoring);
  state.counters["load_1min"] = load;
  const double peak = double(std::thread::hardware_concurrency()) * 16.0 * base_clock_ghz();
  state.counters["peak_GFLOP/s"] = peak;
  state.counters["vs_peak"] = flops * runs / 1e9 / (calibrating + scoring) / peak;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.SetLabel("target: vs_peak >= 0.25");
}
BENCHMARK(BM_CalibrateAndScoreLibrary)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
