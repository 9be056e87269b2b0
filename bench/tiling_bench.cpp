// The tiling and stitching of the learned denoiser (24 megapixels) and of
// the tiled upscaler (6 megapixels at 4x), each with a pass-through tile
// model so no network cost is counted, on 16 threads. Each is reported as
// a ratio to one plain copy of the bytes it reads and writes (input frame
// plus output frame), measured in the same run on the same threads:
// counter "x_copy".
//   build/rel/bench/quillmere_bench --benchmark_filter=Tiling
#include <chrono>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "lx_image/parallel.hpp"
#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/upscale.hpp"

namespace {

constexpr unsigned kThreads = 16;

lx_image::RgbImage noise_frame(std::uint32_t w, std::uint32_t h) {
  lx_image::RgbImage f(w, h);
  std::mt19937 rng(11);
  for (std::uint8_t& v : f.data) v = static_cast<std::uint8_t>(rng() & 0xFF);
  return f;
}

// Gives every tile its own RGB planes back.
class PassThrough final : public lx_ml::ai_denoise::TileRunner {
 public:
  lx_ml::Result<void> run(std::span<float> tensor, std::span<const std::int64_t> shape,
                          const lx_ml::ai_denoise::TakeTile& take) override {
    const std::array<std::int64_t, 4> dims{1, 3, shape[2], shape[3]};
    return take(lx_ml::ai_denoise::TileOutput{
        std::span<const float>(tensor.data(), static_cast<std::size_t>(3 * shape[2] * shape[3])), dims});
  }
};

// Hands over one prepared enlarged tile: the model itself costs nothing.
class Prepared final : public lx_ml::upscale::TileModel {
 public:
  Prepared(std::uint32_t tile, std::uint32_t scale)
      : tile_(tile), scale_(scale), out_(3 * std::size_t{tile * scale} * tile * scale, 0.5f) {}
  std::uint32_t tile() const override { return tile_; }
  std::uint32_t scale() const override { return scale_; }
  lx_ml::Result<void> run(std::span<const float>, const lx_ml::upscale::Consume& consume) override {
    return consume(out_);
  }

 private:
  std::uint32_t tile_, scale_;
  std::vector<float> out_;
};

// Seconds of one copy of `bytes` between two buffers on the pool.
double copy_seconds(std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t rows = 4096;
  const std::size_t row = (from.size() + rows - 1) / rows;
  lx_image::parallel::with_threads(kThreads, [&] {
    lx_image::parallel::for_rows(rows, row, [&](std::uint32_t y0, std::uint32_t y1) {
      const std::size_t a = std::min(from.size(), y0 * row), b = std::min(from.size(), y1 * row);
      std::memcpy(to.data() + a, from.data() + a, b - a);
    });
  });
  benchmark::DoNotOptimize(to.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TilingLearnedDenoise24MP(benchmark::State& state) {
  const lx_image::RgbImage source = noise_frame(6000, 4000);
  std::vector<std::uint8_t> from(2 * source.data.size(), 1), to(from.size());
  double work = 0.0, copy = 0.0;
  for (auto _ : state) {
    lx_image::RgbImage frame = source;
    PassThrough runner;
    const auto start = std::chrono::steady_clock::now();
    lx_image::parallel::with_threads(kThreads, [&] {
      auto done = lx_ml::ai_denoise::denoise_tiles(frame, 50.0f, lx_ml::ai_denoise::Layout{}, runner);
      if (!done) state.SkipWithError(done.error().to_string().c_str());
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(frame.data.data());
    state.SetIterationTime(seconds);
    work += seconds;
    copy += copy_seconds(from, to);
  }
  state.counters["x_copy"] = work / copy;
}
BENCHMARK(TilingLearnedDenoise24MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void TilingUpscale6MPx4(benchmark::State& state) {
  const lx_image::RgbImage source = noise_frame(3000, 2000);
  std::vector<std::uint8_t> from(source.data.size() * 17, 1), to(from.size());  // input + 16x output
  double work = 0.0, copy = 0.0;
  for (auto _ : state) {
    Prepared model(256, 4);
    const auto start = std::chrono::steady_clock::now();
    lx_image::parallel::with_threads(kThreads, [&] {
      auto out = lx_ml::upscale::tiled(source, model, [](float) { return true; }, 4.0f);
      if (!out) state.SkipWithError(out.error().to_string().c_str());
      benchmark::DoNotOptimize(out);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    work += seconds;
    copy += copy_seconds(from, to);
  }
  state.counters["x_copy"] = work / copy;
}
BENCHMARK(TilingUpscale6MPx4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
