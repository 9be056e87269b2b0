// Learning a style from 24-megapixel pairs: a Bayer DNG of 6000 x 4000, the
// camera's own JPEG beside it (so the camera look is fitted) and a finished
// JPEG of half its size made from it with a known edit.
//  - LearnOnePair: one pair as the learning job works it (loading with the
//    look fit, the embedding, the analysis), and, in the same run, the edit
//    fit of that pair alone; counters give the milliseconds of each, the
//    milliseconds per evaluation of the fit's cost (the fit's time over its
//    evaluations) and the fit's share of the pair's time (target: under
//    one half: loading and the look fit should dominate).
//  - LearnTwentyPairs: the "learning-style" job itself over 20 such pairs,
//    from the command to its end, as pairs per minute.
// No models are installed: the fallback embedding, no keywords, no element
// finder, as on a first start.
//   build/release/bench/quillmere_bench --benchmark_filter=Learn
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_dng.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/style_store.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/engine/tone.hpp"
#include "lx_image/learn/analyze.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "lx_ml/embed.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "scene.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lx_image::RgbImage;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
constexpr int kPairs = 20;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool write_jpeg(const fs::path& p, const RgbImage& frame) {
  auto bytes = lx_image::encode::encode_jpeg(frame, 92, true, false);
  if (!bytes) return false;
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return static_cast<bool>(out);
}

// The pairs on disk: raws/IMG_00NN.dng with IMG_00NN.JPG beside it, and
// finals/IMG_00NN.jpg; every pair the same files, linked under its names.
struct Pairs {
  fs::path dir;
  bool ok = false;

  Pairs() {
    dir = fs::temp_directory_path() / ("quillmere-bench-learn-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "raws");
    fs::create_directories(dir / "finals");
    const RgbImage scene = bench::scene(kWidth, kHeight, 33);
    // Sensor values: the scene's channel under each site of the RGGB
    // pattern, taken back to linear light.
    const fs::path dng = dir / "raws" / "IMG_0001.dng";
    ok = bench::write_bayer_dng(dng, kWidth, kHeight, [&](std::uint32_t x, std::uint32_t y) {
      const int ch = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
      const double v = scene.at(x, y)[ch] / 255.0;
      return static_cast<std::uint16_t>(512 + std::pow(v, 2.2) * 15000.0);
    });
    if (!ok) return;
    // The developed source, through a stand-in finished file.
    const fs::path finished = dir / "finals" / "IMG_0001.jpg";
    ok = write_jpeg(finished, scene);
    auto loaded = lx_image::learn::load_pair(dng, finished, std::nullopt);
    if (!(ok = ok && loaded.has_value())) return;
    lx_core::model::EditParams camera;
    camera.contrast = 20.0f;
    camera.saturation = 10.0f;
    ok = write_jpeg(dir / "raws" / "IMG_0001.JPG", lx_image::engine::develop_cpu(loaded->source_frame, camera, std::nullopt));
    lx_core::model::EditParams look;
    look.ev = 0.4f;
    look.contrast = 15.0f;
    look.highlights = -30.0f;
    look.vibrance = 12.0f;
    const RgbImage edited = lx_image::engine::develop_cpu(loaded->source_frame, look, std::nullopt);
    ok = ok && write_jpeg(finished, lx_image::resize::resample(edited, kWidth / 2, kHeight / 2,
                                                               lx_image::resize::Filter::Triangle));
    for (int i = 2; ok && i <= kPairs; ++i) {
      const std::string name = fmt::format("IMG_{:04}", i);
      fs::create_hard_link(dng, dir / "raws" / (name + ".dng"));
      fs::create_hard_link(dir / "raws" / "IMG_0001.JPG", dir / "raws" / (name + ".JPG"));
      fs::create_hard_link(finished, dir / "finals" / (name + ".jpg"));
    }
  }
  ~Pairs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Pairs& shared() {
    static Pairs pairs;
    return pairs;
  }
};

void LearnOnePair(benchmark::State& state) {
  Pairs& pairs = Pairs::shared();
  if (!pairs.ok) {
    state.SkipWithError("the pairs could not be written");
    return;
  }
  const fs::path source = pairs.dir / "raws" / "IMG_0001.dng";
  const fs::path sibling = pairs.dir / "raws" / "IMG_0001.JPG";
  const fs::path finished = pairs.dir / "finals" / "IMG_0001.jpg";
  const lx_image::learn::FitOptions options;  // the elements wanted, no finder: the job's default run
  double load_ms = 0, analyze_ms = 0, fit_ms = 0, evals = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto pair = lx_image::learn::load_pair(source, finished, sibling);
    if (!pair) {
      state.SkipWithError(pair.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(lx_ml::embed::fallback_embedding(pair->source_frame));
    const auto t1 = Clock::now();
    const float baseline =
        static_cast<float>(pair->finished_frame.width) / static_cast<float>(std::max(pair->source_frame.width, 1u));
    const auto record = lx_image::learn::analyze(*pair, baseline, nullptr, {}, options);
    const auto t2 = Clock::now();
    // The same fit again, alone: the finished picture is the whole frame,
    // so the analysis fits exactly these two frames.
    state.PauseTiming();
    std::optional<std::pair<float, float>> wb;
    if (pair->asshot_wb) wb = std::pair{(*pair->asshot_wb)[0], (*pair->asshot_wb)[1]};
    const auto t3 = Clock::now();
    const auto fitted = lx_image::learn::fit::fit_traced(pair->source_frame, pair->finished_frame, wb,
                                                         pair->look ? &*pair->look : nullptr, nullptr, {}, options);
    const auto t4 = Clock::now();
    state.ResumeTiming();
    load_ms += ms_between(t0, t1);
    analyze_ms += ms_between(t1, t2);
    fit_ms += ms_between(t3, t4);
    evals += fitted.evals;
    state.SetLabel(record.fit.reliable ? fmt::format("reliable, rmse {:.2f}", record.fit.rmse)
                                       : "unreliable: " + record.fit.rejected.value_or(""));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = load_ms / n;
  state.counters["analyze_ms"] = analyze_ms / n;
  state.counters["fit_ms"] = fit_ms / n;
  state.counters["evals"] = evals / n;
  state.counters["ms_per_eval"] = evals > 0 ? fit_ms / evals : 0.0;
  state.counters["fit_share"] = fit_ms / (load_ms + analyze_ms);
}

// The learning job over kPairs pairs, from the command to its last event.
void LearnTwentyPairs(benchmark::State& state) {
  Pairs& pairs = Pairs::shared();
  if (!pairs.ok) {
    state.SkipWithError("the pairs could not be written");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const fs::path data = pairs.dir / ("data-" + std::to_string(std::random_device{}()));
    quillmere_lib::state::AppStateOptions options;
    options.data_dir = data;
    auto app = quillmere_lib::state::AppState::build(std::move(options));
    if (!app) {
      state.SkipWithError(app.error().to_string().c_str());
      return;
    }
    auto dispatcher = quillmere_lib::commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1));
    dispatcher.manage(*app);
    auto events = (*app)->jobs().subscribe();
    lx_core::json::Value args;
    args.set("sourceDir", (pairs.dir / "raws").string());
    args.set("finalsDir", (pairs.dir / "finals").string());
    const auto t0 = Clock::now();
    std::promise<quillmere_lib::commands::Reply> p;
    auto answer = p.get_future();
    dispatcher.call("learn_style", args, [&](quillmere_lib::commands::Reply r) { p.set_value(std::move(r)); });
    const auto reply = answer.get();
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    std::string ending;
    for (;;) {
      auto e = events.recv();
      if (!e && e.error().kind == lx_core::jobs::RecvError::Kind::Lagged) continue;
      if (!e) {
        ending = "the job's events ended without its end";
        break;
      }
      if (e->phase == lx_core::jobs::JobPhase::Started || e->phase == lx_core::jobs::JobPhase::Progress) continue;
      ending = std::string(lx_core::jobs::phase_name(e->phase)) + (e->message ? ": " + *e->message : "");
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    const auto samples = (*app)->style_store()->read_samples(true);
    state.SetLabel(fmt::format("{}, {} samples", ending, samples ? samples->size() : 0));
    dispatcher.manage<quillmere_lib::state::AppState>(nullptr);
    app->reset();
    std::error_code ec;
    fs::remove_all(data, ec);
    state.ResumeTiming();
  }
  state.counters["pairs_per_minute"] = kPairs * 60.0 * static_cast<double>(state.iterations()) / seconds;
}

BENCHMARK(LearnOnePair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(LearnTwentyPairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
