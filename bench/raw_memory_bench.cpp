// Memory of parallel RAW development: the previews of 32 DNGs of 12 MP with
// no embedded preview (so each is developed whole), built one photograph per
// task on the data-parallel pool as the previews stage builds them, by the
// application's preview maker that books every development with the memory
// plan, and by the same maker without booking (the yardstick: what every
// core developing at once costs).
//
// Reported per run: the peak resident memory above the level at its start
// (the kernel's high-water mark, reset before each run), the plan's budget
// and their ratio, and previews per second. The files are generated once into
// $TMPDIR/quillmere_raw_memory_bench (about 770 MB) and kept for later runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_dng.hpp"
#include "measure.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/proxy.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_lib::state::AppState;

constexpr int kPhotos = 32;
constexpr std::uint32_t kWidth = 4000, kHeight = 3000;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_raw_memory_bench"; }

// A 12 MP sensor of a smooth scene with some texture.
void write_dng(const fs::path& p, int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  bench::write_bayer_dng(p, kWidth, kHeight, [&](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint16_t>(800 + (x * 3 + y * 2) % 12000 + rng() % 256);
  });
}

const std::vector<fs::path>& dngs() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    fs::create_directories(bench_dir() / "dng");
    for (int i = 0; i < kPhotos; ++i) {
      const auto p = bench_dir() / "dng" / (std::to_string(i) + ".dng");
      if (!fs::exists(p) || fs::file_size(p) < std::uintmax_t{kWidth} * kHeight * 2) write_dng(p, i);
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

using bench::reset_peak;
using bench::status_mb;

void RawPreviews(benchmark::State& state, bool booked) {
  const auto& files = dngs();
  const fs::path dir = fs::temp_directory_path() / ("quillmere-raw-memory-" + std::to_string(std::random_device{}()));
  auto previews = quillmere_lib::state::booked_preview_maker();
  quillmere_lib::state::AppStateOptions options;
  options.data_dir = dir;
  options.parts.proxy_source = previews.maker;
  const std::shared_ptr<AppState> app = AppState::build(std::move(options)).value();
  previews.link(app);
  lx_core::settings::AppSettings settings;  // the default budget
  app->apply_settings(settings);
  const lx_image::proxy::ImageProxySource unbooked;
  const lx_core::traits::ProxySource& maker = booked ? *previews.maker : unbooked;
  const fs::path cache = dir / "cache";

  double peak_over_start = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset_peak()) state.SkipWithError("cannot reset the peak of resident memory");
    const double start = status_mb("VmRSS");
    state.ResumeTiming();
    std::atomic<int> failed{0};
    lx_image::parallel::for_rows(static_cast<std::uint32_t>(files.size()),
                                 lx_image::parallel::Options{0, lx_image::parallel::kStripWork},
                                 [&](std::uint32_t a, std::uint32_t b) {
                                   for (std::uint32_t i = a; i < b; ++i)
                                     if (!maker.make_proxy(i, files[i], std::nullopt, cache)) failed.fetch_add(1);
                                 });
    state.PauseTiming();
    peak_over_start = std::max(peak_over_start, status_mb("VmHWM") - start);
    if (failed.load() != 0) state.SkipWithError("a preview failed");
    state.ResumeTiming();
  }
  const double budget = static_cast<double>(app->memory_plan().budget_mb);
  state.counters["peak_mb"] = peak_over_start;
  state.counters["budget_mb"] = budget;
  state.counters["peak_per_budget"] = peak_over_start / budget;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK_CAPTURE(RawPreviews, booked_with_the_plan, true)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(RawPreviews, unbooked_yardstick, false)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
