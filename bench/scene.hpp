// A photograph-like frame for the benchmarks: smooth gradients, grain and a
// few hard edges, so a JPEG of it has a camera's size and every measure has
// something to read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>

#include <benchmark/benchmark.h>

#include "lx_image/image.hpp"
#include "lx_image/parallel.hpp"

namespace bench {

inline lx_image::RgbImage scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  lx_image::RgbImage f(w, h);
  lx_image::parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint32_t n = (x * 73856093u) ^ (y * 19349663u) ^ seed;
        n = (n ^ (n >> 13)) * 0x5bd1e995u;
        const int grain = static_cast<int>((n >> 24) % 24);
        std::uint8_t* p = f.at(x, y);
        p[0] = static_cast<std::uint8_t>(std::min(255u, 30 + 180 * x / w + grain));
        p[1] = static_cast<std::uint8_t>(std::min(255u, 40 + 150 * y / h + grain));
        p[2] = static_cast<std::uint8_t>(std::min(255u, 60 + ((x / 50 + y / 50) % 2) * 90 + grain));
      }
  });
  return f;
}

// The scene made once per size and seed and kept for the whole run.
inline const lx_image::RgbImage& kept_scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  static std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, lx_image::RgbImage> scenes;
  auto& f = scenes[{w, h, seed}];
  if (f.empty()) f = scene(w, h, seed);
  return f;
}

// Times `op` on a fresh copy of `src` every iteration (the copy untimed),
// on `threads` threads.
template <class Op>
void time_on_copies(benchmark::State& state, const lx_image::RgbImage& src, unsigned threads, Op op) {
  lx_image::RgbImage f;
  for (auto _ : state) {
    state.PauseTiming();
    f = src;
    state.ResumeTiming();
    lx_image::parallel::with_threads(threads, [&] { op(f); });
    benchmark::DoNotOptimize(f.data.data());
  }
}

}  // namespace bench
