// The tiling and stitching of the learned denoiser (24 megapixels) and of
// the tiled upscaler (6 megapixels at 4x), each with a pass-through tile
// model so no network cost is counted, on 16 threads. Each is reported as
// a ratio to one plain copy of the bytes it reads and writes (input frame
// plus output frame), measured in the same run on the same threads right
// after it: counter "x_copy", the median of 5 runs' ratios, beside the
// medians of wall and CPU time, the copy's time, the peak resident memory
// and the load average.
//   build/release/bench/quillmere_bench --benchmark_filter=Tiling
#include <chrono>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "lx_image/parallel.hpp"
#include "lx_ml/ai_denoise.hpp"
#include "lx_ml/upscale.hpp"
#include "measure.hpp"
#include "peer.hpp"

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

// Seconds of one copy of `from` into `to` on the pool.
double copy_seconds(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to) {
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

// Five runs of `work` (on 16 threads; false marks a failure), each after an
// untimed `prepare` and followed by one copy of `bytes` (input frame plus
// output frame): the medians of the work's wall and CPU time, of the copy
// and of each run's ratio to its copy ("x_copy"), of the memory a run adds
// to what is resident before it (its peak, in MiB) and the load average.
template <class Prepare, class Work>
void measure(benchmark::State& state, std::size_t bytes, Prepare&& prepare, Work&& work) {
  constexpr int kRuns = 5;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  copy_seconds(from, to);  // every page of both mapped before the first run
  std::vector<double> wall, cpu, copy, ratio, peak;
  const double load = bench::load_average();
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      prepare();
      bool ok = true;
      bench::reset_peak();
      const double before = bench::status_mb("VmRSS");
      const bench::Usage u = bench::in_process([&] {
        lx_image::parallel::with_threads(kThreads, [&] { ok = work(); });
        return ok;
      });
      if (!u.ok) {
        state.SkipWithError("the tiled run failed");
        return;
      }
      const double c = copy_seconds(from, to);
      wall.push_back(u.wall_s);
      cpu.push_back(u.cpu_s);
      peak.push_back(u.peak_mb - before);
      copy.push_back(c);
      ratio.push_back(u.wall_s / c);
    }
    state.SetIterationTime(bench::median(wall));
  }
  state.counters["x_copy"] = bench::median(ratio);
  state.counters["wall_ms"] = bench::median(wall) * 1e3;
  state.counters["cpu_ms"] = bench::median(cpu) * 1e3;
  state.counters["copy_ms"] = bench::median(copy) * 1e3;
  state.counters["peak_mb"] = bench::median(peak);
  state.counters["load"] = load;
}

void TilingLearnedDenoise24MP(benchmark::State& state) {
  const lx_image::RgbImage source = noise_frame(6000, 4000);
  lx_image::RgbImage frame = source;
  measure(
      state, 2 * source.data.size(), [&] { frame = source; },
      [&] {
    PassThrough runner;
    return static_cast<bool>(lx_ml::ai_denoise::denoise_tiles(frame, 50.0f, lx_ml::ai_denoise::Layout{}, runner));
  });
  benchmark::DoNotOptimize(frame.data.data());
}
BENCHMARK(TilingLearnedDenoise24MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void TilingUpscale6MPx4(benchmark::State& state) {
  const lx_image::RgbImage source = noise_frame(3000, 2000);
  Prepared model(256, 4);
  measure(state, source.data.size() * 17, [] {}, [&] {  // input + 16x output
    auto out = lx_ml::upscale::tiled(source, model, [](float) { return true; }, 4.0f);
    benchmark::DoNotOptimize(out);
    return static_cast<bool>(out);
  });
}
BENCHMARK(TilingUpscale6MPx4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
