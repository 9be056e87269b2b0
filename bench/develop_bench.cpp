// Render latency of the develop chain on the CPU: a typical global edit
// (exposure, contrast, a curve, vibrance, two colour ranges), alone and with
// two mask layers, at 24 megapixels and at the viewer's 2560-pixel long
// edge, on 16 threads; and the viewer's size on one thread, whose time is
// the whole work of a render (steadier than wall time on a busy machine).
//
// DevelopCost measures in one run, interleaved, medians of 5: the global
// edit and the two layers at 2560 x 1707 (wall and CPU time of all threads,
// and the layers over the global edit as a ratio), beside the floor any
// tone step pays, one pass that reads every byte of the frame and writes
// one through a table; and the machine's load average.
//   build/release/bench/quillmere_bench --benchmark_filter=Develop
#include <array>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "develop_edits.hpp"
#include "lx_image/engine/develop.hpp"
#include "lx_image/parallel.hpp"
#include "measure.hpp"
#include "peer.hpp"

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

void Develop(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const bool layers = state.range(2) != 0;
  const auto threads = static_cast<unsigned>(state.range(3));
  const DynamicImage source(scene(w, h));
  EditParams e = test::global_edit();
  engine::DevelopExtras x;
  if (layers) test::add_two_layers(e, x, w, h);
  parallel::with_threads(threads, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(engine::develop_with(source, e, std::nullopt, x));
  });
  state.counters["Mpx"] = static_cast<double>(w) * h / 1e6;
}

// One pass over the frame that reads every byte and writes one through a
// table, on the pool: what the cheapest tone step cannot go below.
void table_pass(const RgbImage& in, RgbImage& out, const std::array<std::uint8_t, 256>& table) {
  parallel::for_rows(in.height, std::size_t{in.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* s = in.row(y);
      std::uint8_t* d = out.row(y);
      for (std::size_t i = 0; i < std::size_t{in.width} * 3; ++i) d[i] = table[s[i]];
    }
  });
}

void DevelopCost(benchmark::State& state) {
  constexpr std::uint32_t w = 2560, h = 1707;
  constexpr int kRuns = 5;
  const auto threads = static_cast<unsigned>(state.range(0));
  const RgbImage frame = scene(w, h);
  const DynamicImage source(frame);
  const EditParams global = test::global_edit();
  EditParams layered = test::global_edit();
  engine::DevelopExtras none, x;
  test::add_two_layers(layered, x, w, h);
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(255 - i);
  RgbImage out(w, h);
  std::vector<double> g_wall, g_cpu, l_wall, l_cpu, floor;
  double peak = 0.0;
  for (auto _ : state) {
    parallel::with_threads(threads, [&] {
      benchmark::DoNotOptimize(engine::develop_with(source, global, std::nullopt, none));  // warm
      for (int run = 0; run < kRuns; ++run) {
        const bench::Usage g = bench::in_process([&] {
          benchmark::DoNotOptimize(engine::develop_with(source, global, std::nullopt, none));
          return true;
        });
        const bench::Usage l = bench::in_process([&] {
          benchmark::DoNotOptimize(engine::develop_with(source, layered, std::nullopt, x));
          return true;
        });
        floor.push_back(bench::seconds_of([&] { table_pass(frame, out, table); }));
        g_wall.push_back(g.wall_s), g_cpu.push_back(g.cpu_s), l_wall.push_back(l.wall_s), l_cpu.push_back(l.cpu_s);
        peak = std::max({peak, g.peak_mb, l.peak_mb});
      }
    });
    benchmark::DoNotOptimize(out.data.data());
  }
  const double gw = bench::median(g_wall), lw = bench::median(l_wall);
  state.counters["global_ms"] = gw * 1e3;
  state.counters["global_cpu_ms"] = bench::median(g_cpu) * 1e3;
  state.counters["layers_ms"] = lw * 1e3;
  state.counters["layers_cpu_ms"] = bench::median(l_cpu) * 1e3;
  state.counters["layers_ratio"] = gw > 0 ? lw / gw : 0.0;
  state.counters["floor_ms"] = bench::median(floor) * 1e3;
  state.counters["global_over_floor"] = bench::median(floor) > 0 ? gw / bench::median(floor) : 0.0;
  state.counters["peak_mb"] = peak;
  state.counters["load"] = bench::load_average();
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

BENCHMARK(DevelopCost)->ArgName("threads")->Arg(16)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
