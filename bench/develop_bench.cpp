// Render latency of the develop engine's tone step (the per-pixel part of
// every render), at the viewer's 2560-pixel long edge and at 24 megapixels.
#include <benchmark/benchmark.h>

#include "lx_image/engine/tone.hpp"
#include "lx_image/parallel.hpp"

namespace {

using namespace lx_image;

RgbImage scene(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(40 + 180 * x / w);
      p[1] = static_cast<std::uint8_t>(30 + 160 * y / h);
      p[2] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
    }
  return f;
}

void ToneStep(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const bool ranges = state.range(2) != 0;
  const RgbImage frame = scene(w, h);
  engine::ToneDials d{.ev = 0.3f, .contrast = 25.0f, .vibrance = 20.0f};
  if (ranges)
    d.ranges = {*color::RangeOps::from_dials({.hue = 220.0f, .saturation = 30.0f}),
                *color::RangeOps::from_dials({.hue = 30.0f, .hue_shift = 5.0f, .brightness = 10.0f})};
  const std::vector<engine::CurvePoint> curve = {{0.25f, 0.22f}, {0.75f, 0.8f}};
  const auto v = engine::op_values(d, std::nullopt);
  const auto luts = engine::build_output_luts(engine::CurveDials{.curve = curve});
  for (auto _ : state) benchmark::DoNotOptimize(engine::develop_cpu(frame, v, luts));
}
BENCHMARK(ToneStep)->Args({2560, 1707, 0})->Args({2560, 1707, 1})->Args({6000, 4000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
void ToneStepOneThread(benchmark::State& state) {
  lx_image::parallel::with_threads(1, [&] { ToneStep(state); });
  state.counters["pool"] = lx_image::parallel::concurrency();
}
BENCHMARK(ToneStepOneThread)->Args({2560, 1707, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
void Pool(benchmark::State& state) {
  for (auto _ : state) {}
  state.counters["pool"] = lx_image::parallel::concurrency();
}
BENCHMARK(Pool);
}  // namespace

namespace {
void Classify(benchmark::State& state) {
  std::vector<float> s(2560 * 1707 * 3);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 977) / 977.0f;
  for (auto _ : state) benchmark::DoNotOptimize(lx_image::color::classified(s, 2560, 1707));
}
BENCHMARK(Classify)->Unit(benchmark::kMillisecond)->UseRealTime();
void ClassifyOne(benchmark::State& state) {
  lx_image::parallel::with_threads(1, [&] { Classify(state); });
}
BENCHMARK(ClassifyOne)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
