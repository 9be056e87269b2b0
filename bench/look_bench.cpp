// The camera look and the lens measurement, on 16 threads, medians of 5:
// - LookApplyWith: a fitted look applied with its eased grid already cached,
//   at the viewer's 2560 x 1707 and at 24 megapixels (and on one thread at
//   2560 px, the work itself). The target is 10 ms at
//   2560 px, a quarter of the viewer-render budget; LookFrameMemcpy copies
//   the same frame once, the memory floor any pass over it pays.
// - LookEasedMiss: a look whose eased grid is not cached (a new smoothing
//   every run), on a small frame so the easing, repair and regrowth show.
// - LookFirstFit: the first fit of a photograph, fit_detail with its colour
//   grid plus lens_fit::solve, on a 24-megapixel develop against the
//   camera's JPEG (derived from the shared large photograph).
//   build/rel/bench/quillmere_bench --benchmark_filter=Look
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include <benchmark/benchmark.h>

#include "lx_image/camera_look.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/lens_fit.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "large_photo.hpp"
#include "scene.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lx_image;
using camera_look::LookLut;

constexpr unsigned kThreads = 16;

// The shared photograph-like scene, made once per size.
const RgbImage& frame_of(std::uint32_t w, std::uint32_t h) { return bench::kept_scene(w, h, 5); }

// A look like a fitted one: gentle S-curves and a smooth colour grid.
const LookLut& sample_look() {
  static const LookLut look = [] {
    LookLut l;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i)
        l.curves[c][i] = static_cast<std::uint8_t>(
            std::clamp(std::lround(i + (10.0 + 2.0 * c) * std::sin(i * 3.14159265 / 255.0)), 0L, 255L));
    camera_look::ColourGrid g;
    g.cells.resize(camera_look::kGridCells);
    for (int r = 0; r < 33; ++r)
      for (int gg = 0; gg < 33; ++gg)
        for (int b = 0; b < 33; ++b)
          g.cells[static_cast<std::size_t>(r * 1089 + gg * 33 + b)] = {
              static_cast<std::int16_t>(std::lround(8 * std::sin(r * 0.2))),
              static_cast<std::int16_t>(std::lround(-6 * std::cos(gg * 0.15))),
              static_cast<std::int16_t>(std::lround(5 * std::sin((r + b) * 0.1)))};
    l.grid = std::move(g);
    return l;
  }();
  return look;
}

void LookApplyWith(benchmark::State& state) {
  const RgbImage& src = frame_of(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  const auto threads = static_cast<unsigned>(state.range(2));
  RgbImage f = src;
  parallel::with_threads(threads, [&] { sample_look().apply_with(f, 80.0f, 50.0f); });  // caches the eased grid
  bench::time_on_copies(state, src, threads, [](RgbImage& g) { sample_look().apply_with(g, 80.0f, 50.0f); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.data.size()));
}

void LookFrameMemcpy(benchmark::State& state) {
  const RgbImage& src = frame_of(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  RgbImage f = src;
  for (auto _ : state) {
    std::memcpy(f.data.data(), src.data.data(), src.data.size());
    benchmark::DoNotOptimize(f.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.data.size()));
}

void LookEasedMiss(benchmark::State& state) {
  const RgbImage& src = frame_of(64, 64);
  RgbImage f;
  int smooth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f = src;
    smooth = smooth % 100 + 1;  // more smoothings than the cache holds: every one a miss
    state.ResumeTiming();
    parallel::with_threads(kThreads, [&] { sample_look().apply_with(f, 80.0f, static_cast<float>(smooth)); });
    benchmark::DoNotOptimize(f.data.data());
  }
}

void LookFirstFit(benchmark::State& state) {
  // The camera's JPEG at 24 MP.
  const auto frame = bench::camera_frame_24mp();
  if (!frame) {
    state.SkipWithError("the shared large photograph (../shared/fixtures/large) is absent or unreadable");
    return;
  }
  const RgbImage& camera = *frame;
  // Our develop: flatter than the camera's, with mild grain.
  RgbImage ours = camera;
  std::mt19937 rng(9);
  std::normal_distribution<float> grain(0.0f, 1.5f);
  for (auto& v : ours.data) v = static_cast<std::uint8_t>(std::clamp(v * 0.7f + 20.0f + grain(rng), 0.0f, 255.0f));
  for (auto _ : state) {
    parallel::with_threads(kThreads, [&] {
      auto look = camera_look::fit_detail(ours, camera);
      auto lens = lens_fit::solve(ours, camera);
      benchmark::DoNotOptimize(look);
      benchmark::DoNotOptimize(lens);
    });
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({2560, 1707})->Args({6000, 4000});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

// 16 threads, and one: on a shared machine the one-thread time is the work
// itself, which the 16-thread time approaches a sixteenth of when the
// machine is idle.
void sizes_threads(benchmark::internal::Benchmark* b) {
  b->Args({2560, 1707, kThreads})->Args({6000, 4000, kThreads})->Args({2560, 1707, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(LookApplyWith)->Apply(sizes_threads);
BENCHMARK(LookFrameMemcpy)->Apply(sizes);
BENCHMARK(LookEasedMiss)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(LookFirstFit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
