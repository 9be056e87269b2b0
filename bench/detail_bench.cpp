// The detail and noise stages at the viewer's 2560 x 1707 and at 24
// megapixels (6000 x 4000), on 16 threads, medians of 5 runs: clarity,
// dehaze, details, sharpening, the wavelet pass, a denoise-cache hit and
// YOND on the rendered frame. The cache keeps frames of up to 12 megapixels,
// so its large case is 4000 x 3000 (a 24-megapixel frame is never stored). Beside the wavelet pass, a memcpy of its three
// float planes gives the memory speed it is measured against (both report
// bytes per second over the same 12 bytes per pixel).
//   build/rel/bench/quillmere_bench --benchmark_filter=Detail
// The RawTherapee yardstick for the wavelet pass: bench/rawtherapee/yardstick.sh.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "lx_image/clarity.hpp"
#include "lx_image/dehaze.hpp"
#include "lx_image/denoise.hpp"
#include "lx_image/details.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/sharpen.hpp"
#include "scene.hpp"

namespace {

using namespace lx_image;

constexpr unsigned kThreads = 16;

// A photograph-like frame: smooth gradients, a few hard-edged shapes, and
// grain of about 6 levels.
const RgbImage& frame_of(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, RgbImage> frames;
  auto& f = frames[{w, h}];
  if (f.empty()) {
    f = RgbImage(w, h);
    std::mt19937 rng(5);
    std::normal_distribution<float> grain(0.0f, 6.0f);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
        float v[3] = {40 + 180 * fx, 30 + 160 * fy, 200 - 150 * fx * fy};
        if ((x / (w / 8) + y / (h / 6)) % 3 == 0) v[0] *= 0.6f, v[2] *= 1.2f;
        for (int c = 0; c < 3; ++c)
          f.at(x, y)[c] = static_cast<std::uint8_t>(std::clamp(v[c] + grain(rng), 0.0f, 255.0f));
      }
  }
  return f;
}

// Times `op` on a fresh copy of the frame each iteration (the copy untimed).
template <class Op>
void run(benchmark::State& state, Op op) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  bench::time_on_copies(state, frame_of(w, h), kThreads, op);
}

void DetailClarity(benchmark::State& s) { run(s, [](RgbImage& f) { clarity::apply(f, 40.0f); }); }
void DetailDehaze(benchmark::State& s) { run(s, [](RgbImage& f) { dehaze::apply(f, 40.0f); }); }
void DetailDetails(benchmark::State& s) {
  lx_core::model::Details d;
  d.shadows = {30.0f, 10.0f};
  d.midtones = {40.0f, -10.0f};
  d.highlights = {-20.0f, 15.0f};
  run(s, [&](RgbImage& f) { details::apply(f, d); });
}
void DetailSharpen(benchmark::State& s) { run(s, [](RgbImage& f) { sharpen::apply(f, 60.0f, 1.5f, 10.0f, 30.0f); }); }
void DetailWavelet(benchmark::State& s) {
  run(s, [](RgbImage& f) { denoise::apply(f, 50.0f); });
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * s.range(0) * s.range(1) * 12);
}
void DetailYondRendered(benchmark::State& s) {
  run(s, [](RgbImage& f) { engine::stabilised_on_rendered_frame(f, 50.0f, 0.0f); });
}

void DetailCacheHit(benchmark::State& s) {
  auto shared = std::make_shared<denoise::SharedCache>();
  shared->cache.budget = std::size_t{1} << 32;
  const RgbImage& src = frame_of(static_cast<std::uint32_t>(s.range(0)), static_cast<std::uint32_t>(s.range(1)));
  shared->cache.put(1, src);
  run(s, [&](RgbImage& f) { denoise::apply_cached(f, denoise::CacheKey{shared, 1}, 50.0f); });
}

// The memory yardstick of the wavelet pass: its three float planes copied once.
void DetailPlaneMemcpy(benchmark::State& s) {
  const std::size_t n = static_cast<std::size_t>(s.range(0)) * s.range(1) * 3;
  std::vector<float> a(n, 0.5f), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n * sizeof(float));
    benchmark::DoNotOptimize(b.data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(n * sizeof(float)));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({2560, 1707})->Args({6000, 4000});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

void cached_sizes(benchmark::internal::Benchmark* b) {
  b->Args({2560, 1707})->Args({4000, 3000});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(DetailClarity)->Apply(sizes);
BENCHMARK(DetailDehaze)->Apply(sizes);
BENCHMARK(DetailDetails)->Apply(sizes);
BENCHMARK(DetailSharpen)->Apply(sizes);
BENCHMARK(DetailWavelet)->Apply(sizes);
BENCHMARK(DetailPlaneMemcpy)->Apply(sizes);
BENCHMARK(DetailCacheHit)->Apply(cached_sizes);
BENCHMARK(DetailYondRendered)->Apply(sizes);

}  // namespace
