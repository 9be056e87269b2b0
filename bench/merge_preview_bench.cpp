// The merge dialog's preview of a large selection: merge_preview over N
// seeded photographs whose cached previews are 1024 x 683 JPEGs, per mode,
// with the peak of resident memory above what the process held before and
// what stays resident after the reply. The
// yardstick in the same run is the preview made the way it once was: every
// frame decoded before the merge starts and the merge handed copies (run
// only up to 100 frames: at 1,000 it would hold some 8 GB).
//
//   build/release/bench/quillmere_bench --benchmark_filter=MergePreview
// (mode: 0 mean, 1 median, 2 hdr, 3 focus, 4 panorama; past 16 photos the
// aligned modes merge 16 of them; at 10,000 photos mean, median and hdr,
// and the refusal of panorama, what it costs before any frame)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "command_library.hpp"
#include "measure.hpp"
#include "seed/seed.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/stack.hpp"
#include "lx_image/stack/panorama.hpp"
#include "quillmere_lib/commands/merge.hpp"

namespace {

namespace fs = std::filesystem;
namespace stack = lx_image::stack;

constexpr const char* kModes[] = {"mean", "median", "hdr", "focus", "panorama"};

std::string preview_jpeg() {
  lx_image::RgbImage frame(1024, 683);
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const double v = 120 + 60 * std::sin(std::hypot(x - 400.0, y - 300.0) / 9.0) + 40 * std::sin(x / 13.0) * std::cos(y / 17.0);
      for (int c = 0; c < 3; ++c) frame.at(x, y)[c] = static_cast<std::uint8_t>(std::clamp(v + 10 * c, 0.0, 255.0));
    }
  const auto bytes = lx_image::encode::encode_jpeg(frame, 85, true, false).value();
  return std::string(bytes.begin(), bytes.end());
}

// A library of n seeded photographs, each with its cached preview.
struct Library : bench::CommandLibrary {
  std::vector<std::int64_t> ids;
  std::string list;

  explicit Library(std::int64_t n) : CommandLibrary("merge-preview") {
    quillmere_seed::Plan plan;
    plan.photos = n;
    plan.sources = dir / "photos";
    const auto placed = quillmere_seed::seed_rows(*state->catalog(), std::move(plan)).value();
    const std::string jpeg = preview_jpeg();
    for (const auto& p : placed) {
      ids.push_back(p.id);
      const fs::path proxy = lx_core::pipeline::proxy_path(state->active()->cache_dir, p.id);
      fs::create_directories(proxy.parent_path());
      std::ofstream(proxy, std::ios::binary) << jpeg;
    }
    list = "[";
    for (const std::int64_t id : ids) list += fmt::format("{}{}", list.size() > 1 ? "," : "", id);
    list += "]";
    serve();
  }
  static Library& of(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<Library>> made;
    auto& l = made[n];
    if (!l) l = std::make_unique<Library>(n);
    return *l;
  }
};

// A cached preview as the merge's float frame (all 1024 px wide or less).
std::optional<stack::pyramid::Img> decoded_preview(Library& lib, std::int64_t id) {
  auto decoded = lx_image::decode::decode_file(lx_core::pipeline::proxy_path(lib.state->active()->cache_dir, id));
  if (!decoded) return std::nullopt;
  const lx_image::RgbImage rgb = lx_image::to_rgb8(*decoded);
  stack::pyramid::Img f(rgb.width, rgb.height, 3);
  for (std::size_t i = 0; i < rgb.data.size(); ++i) f.data[i] = static_cast<float>(rgb.data[i]) / 255.0f;
  return f;
}

// The preview with every frame decoded first and copies handed to the merge.
bool whole_set_preview(Library& lib, const char* mode_name) {
  const auto mode = stack::mode_from_arg(lx_core::json::Value(mode_name)).value();
  const auto set = quillmere_lib::commands::stack_set(*lib.state, lib.ids, mode, std::nullopt).value();
  std::vector<stack::pyramid::Img> frames;
  for (const auto& p : set.photos) {
    auto f = decoded_preview(lib, p.id);
    if (!f) return false;
    frames.push_back(std::move(*f));
  }
  auto merged = stack::merge_frames([&](std::size_t i) { return lx_image::Result<stack::pyramid::Img>(frames[i]); },
                                    frames.size(), set.reference, mode, stack::Settings{}, 2.0,
                                    [](std::string_view, std::size_t, std::size_t) {}, [] { return false; });
  if (!merged) return false;
  return lx_image::encode::encode_jpeg(stack::to_rgb8(merged->image), 88, true, false, true).has_value();
}

void MergePreview(benchmark::State& state) {
  const char* mode = kModes[state.range(0)];
  const std::int64_t n = state.range(1);
  Library& lib = Library::of(n);
  const std::string args = fmt::format(R"({{"photoIds":{},"mode":"{}"}})", lib.list, mode);
  for (auto _ : state) {
    bool answered = false;
    const double before = bench::status_mb("VmRSS");
    const bench::Usage ours = bench::in_process([&] {
      const auto reply = lib.call("merge_preview", args);
      answered = reply.has_value();
      if (!answered) state.SetLabel(reply.error());
      return true;
    });
    bench::report_ours(state, ours);
    state.counters["ours_grew_mb"] = ours.peak_mb - before;
    state.counters["ours_kept_mb"] = bench::status_mb("VmRSS") - before;  // still resident after the reply
    state.counters["answered"] = answered;
    if (n <= 100) {
      const double b = bench::status_mb("VmRSS");
      const bench::Usage theirs = bench::in_process([&] { return whole_set_preview(lib, mode); });
      bench::report_peer(state, ours, theirs, "whole_set", "ratio");
      state.counters["whole_set_grew_mb"] = theirs.peak_mb - b;
    }
    state.counters["load"] = bench::load_average();
  }
}
BENCHMARK(MergePreview)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {10, 100, 1000}})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Args({2, 10000})
    ->Args({4, 10000})
    ->ArgNames({"mode", "photos"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The dialog's first question, how far the frames step along: stack_spread
// over the same previews, beside the spread of the whole set decoded first.
void MergeSpread(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Library& lib = Library::of(n);
  const std::string args = fmt::format(R"({{"photoIds":{}}})", lib.list);
  for (auto _ : state) {
    const double before = bench::status_mb("VmRSS");
    const bench::Usage ours = bench::in_process([&] { return lib.call("stack_spread", args).has_value(); });
    bench::report_ours(state, ours);
    state.counters["ours_grew_mb"] = ours.peak_mb - before;
    if (n <= 100) {
      const double b = bench::status_mb("VmRSS");
      const bench::Usage theirs = bench::in_process([&] {
        std::vector<stack::pyramid::Img> frames;
        for (const std::int64_t id : lib.ids) {
          auto f = decoded_preview(lib, id);
          if (!f) return false;
          frames.push_back(std::move(*f));
        }
        (void)stack::panorama::spread(frames);
        return true;
      });
      bench::report_peer(state, ours, theirs, "whole_set", "ratio");
      state.counters["whole_set_grew_mb"] = theirs.peak_mb - b;
    }
    state.counters["load"] = bench::load_average();
  }
}
BENCHMARK(MergeSpread)->Arg(100)->Arg(1000)->Arg(10000)->ArgNames({"photos"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A preview of the whole set (mean) stopped a second after it began, as
// the dialog stops it when it closes or wants another: the time from the
// stop to the answer, the time it ran, and the peak. The dispatcher is the
// window's: two threads, and the stop on the lane of its own.
void MergePreviewStopped(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Library& lib = Library::of(n);
  quillmere_lib::commands::Dispatcher window = quillmere_lib::commands::Dispatcher::with_commands(
      std::make_shared<lx_core::jobs::BlockingPool>(2), std::make_shared<lx_core::jobs::BlockingPool>(1));
  window.manage(lib.state);
  const auto ask = [&](std::string_view name, const std::string& args) {
    auto p = std::make_shared<std::promise<bool>>();
    auto answer = p->get_future();
    window.call(name, lx_core::json::parse(args).value(), [p](quillmere_lib::commands::Reply r) {
      p->set_value(!r && r.error() == quillmere_lib::commands::kPreviewStopped);
    });
    return answer;
  };
  for (auto _ : state) {
    const double before = bench::status_mb("VmRSS");
    double stop_ms = 0, ran_ms = 0;
    bool stopped = false;
    const bench::Usage ours = bench::in_process([&] {
      const auto t0 = std::chrono::steady_clock::now();
      auto answer = ask("merge_preview", fmt::format(R"({{"photoIds":{},"mode":"mean","previewId":1}})", lib.list));
      if (answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready) return false;  // over before the stop
      const auto t1 = std::chrono::steady_clock::now();
      ask("cancel_merge_preview", R"({"previewId":1})").wait();
      stopped = answer.get();
      const auto t2 = std::chrono::steady_clock::now();
      ran_ms = bench::ms_between(t0, t1);
      stop_ms = bench::ms_between(t1, t2);
      return stopped;
    });
    bench::report_ours(state, ours);
    state.counters["stop_ms"] = stop_ms;
    state.counters["ran_ms"] = ran_ms;
    state.counters["stopped"] = stopped;
    state.counters["running_after"] = static_cast<double>(quillmere_lib::commands::previews_running());
    state.counters["ours_grew_mb"] = ours.peak_mb - before;
    state.counters["load"] = bench::load_average();
  }
}
BENCHMARK(MergePreviewStopped)->Arg(100)->Arg(1000)->Arg(10000)->ArgNames({"photos"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The merge job of the whole set as median (seeded photos of 3000 x 2000):
// what the command costs to answer. Its booking of memory grows as 7 bytes
// a pixel of every frame: a set over the budget is refused here.
void MergeJobMedian(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Library& lib = Library::of(n);
  const std::string args = fmt::format(R"({{"photoIds":{},"mode":"median"}})", lib.list);
  for (auto _ : state) {
    bool refused = false;
    const bench::Usage ours = bench::in_process([&] {
      const auto reply = lib.call("merge_photos", args);
      refused = !reply;
      if (reply) lib.state->jobs().cancel_all();
      return true;
    });
    bench::report_ours(state, ours);
    state.counters["refused"] = refused;
    state.counters["load"] = bench::load_average();
  }
}
BENCHMARK(MergeJobMedian)->Arg(100)->Arg(1000)->Arg(10000)->ArgNames({"photos"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
