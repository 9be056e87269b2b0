// The GPU develop path beside the CPU tone step it replaces, in one run:
//   build/release/bench/quillmere_bench --benchmark_filter=Gpu
//   QUILLMERE_BENCH_DEVICE=Radeon build/release/bench/quillmere_bench --benchmark_filter=Gpu
//
// QUILLMERE_BENCH_DEVICE names the Vulkan device to measure (a part of its
// name); without it the engine's own choice is measured. Each figure is the
// median of 5 runs, in ms:
// - GpuStartup: opening an engine (loader, instance, device, pipeline).
// - GpuTone/w/h: one frame's upload (packing plus copy-in), dispatch plus
//   wait, and read-back (copy-out plus unpacking), as counters; beside them
//   the CPU tone step (develop_cpu on the whole pool) and a plain copy of the
//   frame's packed bytes (memcpy), both measured in the same run:
//   gpu_vs_cpu = GPU time with transfers / CPU tone step time,
//   upload_vs_copy and readback_vs_copy = the transfer's bandwidth / the copy's.
//
// Mesa's lavapipe, the only device on the development machines, runs the
// shader on the processor: there the figures show the engine's overhead,
// not a gain. Plan for real hardware: run the same benchmark with
// QUILLMERE_BENCH_DEVICE naming it. The automatic threshold of 1,000,000
// pixels pays when, for 6000 x 4000, gpu_vs_cpu is at most 1 (the 24 MP tone
// step, transfers included, takes at most the CPU step's time) and each
// transfer runs at half or more of the plain copy's bandwidth
// (upload_vs_copy and readback_vs_copy at least 0.5).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/model/edit.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/gpu.hpp"
#include "peer.hpp"
#include "scene.hpp"

namespace {

using namespace lx_image;
using lx_core::model::EditParams;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

std::string wanted_device() {
  const char* d = std::getenv("QUILLMERE_BENCH_DEVICE");
  return d ? d : "";
}

// A global edit the GPU takes: every tone operator and the tables, no colour range.
EditParams tone_edit() {
  EditParams e;
  e.wb_temp = 5200.0f;
  e.ev = 0.3f;
  e.contrast = 25.0f;
  e.highlights = -30.0f;
  e.shadows = 20.0f;
  e.vibrance = 20.0f;
  e.vignette.amount = -15.0f;
  e.curve = {{0.25f, 0.22f}, {0.75f, 0.8f}};
  return e;
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + kRuns / 2, t.end());
  return t[kRuns / 2];
}

using bench::median;

void GpuStartup(benchmark::State& state) {
  const std::string device = wanted_device();
  for (auto _ : state) {
    auto engine = gpu::open(device);
    if (!engine) {
      state.SkipWithError(engine.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(engine->get());
    state.SetLabel((*engine)->adapter);
  }
}
// Reported as mean, median and spread of the 5 runs.
BENCHMARK(GpuStartup)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true);

void GpuTone(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  auto engine = gpu::open(wanted_device());
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const RgbImage f = bench::scene(w, h, 7);
  const EditParams e = tone_edit();
  // The yardsticks, measured here so that they share the machine's load.
  const double cpu_ms = median_ms([&] { benchmark::DoNotOptimize(engine::develop_cpu(f, e, std::nullopt)); });
  std::vector<std::uint32_t> a(f.pixel_count()), b(f.pixel_count(), 1);
  const double copy_ms = median_ms([&] {
    std::memcpy(a.data(), b.data(), a.size() * 4);
    benchmark::ClobberMemory();
  });
  (void)(*engine)->develop(f, e, std::nullopt);  // first use: the driver compiles the pipeline
  std::vector<double> up, run, down, total;
  for (auto _ : state) {
    gpu::Timings t;
    const auto t0 = Clock::now();
    auto out = (*engine)->develop_timed(f, e, std::nullopt, t);
    const double all = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    up.push_back(t.upload_ms), run.push_back(t.dispatch_ms), down.push_back(t.readback_ms), total.push_back(all);
  }
  const double u = median(up), d = median(run), r = median(down), all = median(total);
  state.counters["upload_ms"] = u;
  state.counters["dispatch_ms"] = d;
  state.counters["readback_ms"] = r;
  state.counters["gpu_ms"] = all;
  state.counters["cpu_tone_ms"] = cpu_ms;
  state.counters["copy_ms"] = copy_ms;
  state.counters["gpu_vs_cpu"] = all / cpu_ms;
  state.counters["upload_vs_copy"] = copy_ms / u;
  state.counters["readback_vs_copy"] = copy_ms / r;
  state.SetLabel((*engine)->adapter);
}
BENCHMARK(GpuTone)
    ->ArgNames({"w", "h"})
    ->Args({2560, 1707})
    ->Args({6000, 4000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kRuns);

}  // namespace
