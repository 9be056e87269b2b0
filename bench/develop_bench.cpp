// Render latency of the develop chain on the CPU: a typical global edit
// (exposure, contrast, a curve, vibrance, two colour ranges), alone and with
// two mask layers, at 24 megapixels and at the viewer's 2560-pixel long
// edge, on 16 threads; and the viewer's size on one thread, whose time is
// the whole work of a render (steadier than wall time on a busy machine).
//   build/release/bench/quillmere_bench --benchmark_filter=Develop
#include <memory>

#include <benchmark/benchmark.h>

#include "lx_image/engine/develop.hpp"
#include "lx_image/parallel.hpp"

namespace {

using namespace lx_image;
using lx_core::model::EditParams;

RgbImage scene(std::uint32_t w, std::uint32_t h) {
  RgbImage f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(40 + 180 * x / w);
      p[1] = static_cast<std::uint8_t>(30 + 160 * y / h);
      p[2] = static_cast<std::uint8_t>(200 - 150 * (x / static_cast<float>(w)) * (y / static_cast<float>(h)));
    }
  return f;
}

EditParams global_edit() {
  EditParams e;
  e.ev = 0.3f;
  e.contrast = 25.0f;
  e.curve = {{0.25f, 0.22f}, {0.75f, 0.8f}};
  e.vibrance = 20.0f;
  e.colors.push_back({.hue = 220.0f, .saturation = 30.0f});
  e.colors.push_back({.hue = 30.0f, .hue_shift = 5.0f, .brightness = 10.0f});
  return e;
}

void Develop(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const bool layers = state.range(2) != 0;
  const auto threads = static_cast<unsigned>(state.range(3));
  const DynamicImage source(scene(w, h));
  EditParams e = global_edit();
  engine::DevelopExtras x;
  if (layers) {
    // A sky-like band at the top and a subject in the middle, selected by class.
    for (int i = 0; i < 2; ++i) {
      lx_core::model::MaskLayer l;
      l.class_ids = {static_cast<std::uint16_t>(i + 2)};
      l.params.ev = i == 0 ? -0.5f : 0.4f;
      l.params.saturation = 15.0f;
      e.layers.push_back(l);
      auto m = std::make_shared<Mask>(w / 4, h / 4);
      for (std::uint32_t y = 0; y < m->height; ++y)
        for (std::uint32_t xx = 0; xx < m->width; ++xx)
          m->row(y)[xx] = (i == 0 ? y < m->height / 3 : (xx > m->width / 3 && xx < m->width * 2 / 3)) ? 255 : 0;
      x.layer_masks.push_back(m);
    }
  }
  parallel::with_threads(threads, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(engine::develop_with(source, e, std::nullopt, x));
  });
  state.counters["Mpx"] = static_cast<double>(w) * h / 1e6;
}

BENCHMARK(Develop)
    ->ArgNames({"w", "h", "layers", "threads"})
    ->Args({2560, 1707, 0, 16})
    ->Args({2560, 1707, 1, 16})
    ->Args({6000, 4000, 0, 16})
    ->Args({6000, 4000, 1, 16})
    ->Args({2560, 1707, 0, 1})
    ->Args({2560, 1707, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
