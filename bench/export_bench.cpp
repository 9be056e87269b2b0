// Export rate: 100 camera-size JPEGs (6000 x 4000) exported at a 2560-pixel
// long edge as JPEG quality 90 with the starting edit (camera look 0, no
// watermark, no upscaler), the photographs run as the export job runs them
// (as many at once as the memory plan allows, each begun as one ends, each
// on the data-parallel pool), beside vipsthumbnail doing the same resize and
// encode of the same files in the same run. vipsthumbnail gets the same
// number of photographs at once: that many processes, each given its share
// of the files (each process threads its own work, as libvips does).
//   build/release/bench/quillmere_bench --benchmark_filter=Export
// Besides the time: "cores_busy" (our CPU time over our wall time),
// "peak_mb" (the process's peak resident memory during our export) and the
// load average. ExportReducedSimilarity exports the real 24 MP frame (made
// from the shared large photograph) at full size and reduced, and reports
// the SSIM of the two files' luma, with the starting edit and a graded one.
// The files are generated once into $TMPDIR/quillmere_export_bench and kept
// for later runs (about 0.9 GB).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lx_core/parallel.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/export.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "quillmere_lib/state/photo_edit.hpp"
#include "large_photo.hpp"
#include "measure.hpp"
#include "peer.hpp"
#include "scene.hpp"
#include "test_frames.hpp"

namespace {

using namespace lx_image;
namespace fs = std::filesystem;

constexpr int kPhotos = 100;
constexpr std::uint32_t kLongEdge = 2560;
constexpr int kQuality = 90;
constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_export_bench"; }

const std::vector<fs::path>& camera_jpegs() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    fs::create_directories(bench_dir() / "in");
    const RgbImage frame = bench::scene(kWidth, kHeight, 7);
    const auto bytes = encode::encode_jpeg(frame, 92, false, false);
    for (int i = 0; i < kPhotos; ++i) {
      const auto p = bench_dir() / "in" / (std::to_string(i) + ".jpg");
      if (!fs::exists(p) || fs::file_size(p) != bytes->size()) {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      }
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

lx_core::settings::ExportOptions export_options() {
  lx_core::settings::ExportOptions options;
  options.jpeg_quality = kQuality;
  options.long_edge = kLongEdge;
  return options;
}

// How many photographs the export job renders at once here: its memory
// plan counts the megapixels each export works at, those of the reduced
// frame when the file is decoded straight to the long edge.
std::uint32_t at_once(const fs::path& file) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  quillmere_lib::commands::Plan plan;
  plan.photo.width = kWidth;
  plan.photo.height = kHeight;
  plan.photo.jpeg_path = file.string();
  plan.edit = quillmere_lib::state::starting_edit(lx_core::settings::AppSettings{});
  const double mp = quillmere_lib::commands::working_megapixels(plan, export_options());
  return quillmere_lib::commands::photos_at_once(mp, cores, lx_core::settings::AppSettings{}.memory_budget_mb, false);
}

// Exports every file as the export job does, at most `at_once` under way;
// the first failure.
lx_core::Result<void> export_all(const std::vector<fs::path>& files, const fs::path& out, std::uint32_t at_once) {
  const lx_core::settings::ExportOptions options = export_options();
  const lx_core::model::EditParams edit = quillmere_lib::state::starting_edit(lx_core::settings::AppSettings{});
  return lx_core::parallel::for_each_lanes(files.size(), at_once, [&](std::size_t i) {
    exports::Photo photo;
    photo.jpeg = files[i];
    photo.edit = edit;
    photo.output = out / files[i].filename();
    return exports::export_photo(photo, options, {});
  });
}

// Starts vipsthumbnail on some files; its process id, or -1.
pid_t start_vipsthumbnail(const std::vector<fs::path>& some, const fs::path& out) {
  std::vector<std::string> args{"vipsthumbnail", "--size", std::to_string(kLongEdge), "--output",
                                (out / ("%s.jpg[Q=" + std::to_string(kQuality) + "]")).string()};
  for (const auto& f : some) args.push_back(f.string());
  return bench::spawn_tool(args);
}

// Runs `processes` vipsthumbnail processes over shares of the files; the
// failure's text, empty when every one succeeded.
std::string vipsthumbnail_all(const std::vector<fs::path>& files, const fs::path& out, std::uint32_t processes) {
  std::vector<pid_t> running;
  std::string failure;
  for (std::uint32_t k = 0; k < processes; ++k) {
    std::vector<fs::path> share;
    for (std::size_t i = k; i < files.size(); i += processes) share.push_back(files[i]);
    const pid_t pid = start_vipsthumbnail(share, out);
    if (pid < 0) failure = "vipsthumbnail did not start (apt-get install libvips-tools)";
    else running.push_back(pid);
  }
  for (const pid_t pid : running)
    if (!bench::finished_well(pid)) failure = "vipsthumbnail failed";
  return failure;
}

// Each iteration times the yardstick and then our export, one after the
// other, so both see the same load on a shared machine; the time reported
// is ours, "vips_s" the yardstick's and "ratio" ours over its (the mean of
// the iterations' ratios), "cores_busy" and "peak_mb" the means and the
// largest of ours, "cpu_ratio" our CPU time over the yardstick's processes'
// (less swayed by other work on a shared machine than the wall times).
void Export(benchmark::State& state) {
  const auto& files = camera_jpegs();
  const fs::path ours = bench_dir() / "ours", theirs = bench_dir() / "vips";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  const std::uint32_t batch = at_once(files.front());
  double vips_total = 0.0, ratio_total = 0.0, busy_total = 0.0, peak = 0.0, cpu_ratio_total = 0.0;
  for (auto _ : state) {
    std::string failure;
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const double vips_s = bench::seconds_of([&] { failure = vipsthumbnail_all(files, theirs, batch); });
    getrusage(RUSAGE_CHILDREN, &after);
    const double vips_cpu_s = bench::seconds(after.ru_utime) - bench::seconds(before.ru_utime) +
                              bench::seconds(after.ru_stime) - bench::seconds(before.ru_stime);
    lx_core::Result<void> done;
    const bench::Usage usage = bench::in_process([&] {
      done = export_all(files, ours, batch);
      return true;
    });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    if (!done) {
      state.SkipWithError(done.error().to_string().c_str());
      return;
    }
    state.SetIterationTime(usage.wall_s);
    vips_total += vips_s;
    ratio_total += usage.wall_s / vips_s;
    busy_total += usage.cpu_s / usage.wall_s;
    cpu_ratio_total += usage.cpu_s / vips_cpu_s;
    peak = std::max(peak, usage.peak_mb);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["at_once"] = batch;
  state.counters["vips_s"] = vips_total / n;
  state.counters["ratio"] = ratio_total / n;
  state.counters["cores_busy"] = busy_total / n;
  state.counters["cpu_ratio"] = cpu_ratio_total / n;
  state.counters["peak_mb"] = peak;
  state.counters["load"] = bench::load_average();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

BENCHMARK(Export)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A graded edit that still develops alike reduced: exposure, contrast, the
// tone zones, a curve, white balance, colour and a colour range, a
// vignette, a quarter turn.
lx_core::model::EditParams graded_edit() {
  lx_core::model::EditParams e;
  e.ev = 0.4f;
  e.contrast = 25.0f;
  e.highlights = -40.0f;
  e.shadows = 30.0f;
  e.whites = 10.0f;
  e.blacks = -10.0f;
  e.curve = {{0.25f, 0.2f}, {0.75f, 0.82f}};
  e.wb_temp = 5200.0f;
  e.wb_tint = 8.0f;
  e.saturation = 15.0f;
  e.vibrance = 20.0f;
  lx_core::model::ColorRange blue;
  blue.hue = 220.0f;
  blue.saturation = 30.0f;
  blue.brightness = -15.0f;
  e.colors = {blue};
  e.vignette.amount = -30.0f;
  e.rotate90 = 1;
  return e;
}

// The SSIM of the luma of the reduced export of the real 24 MP frame
// against its full-size export, with the starting edit and the graded one,
// as lossless PNG files ("ssim_start", "ssim_graded": the pictures the two
// paths deliver) and as the JPEG files of the timed export ("..._jpeg"),
// where the encoder's own rounding joins in: the tone step rounds to whole
// levels before the resampling in one path and after it in the other, and
// the encoder turns such last-level differences into larger ones of its
// own. "..._encoder" is that rounding's measure, the full-size JPEG against
// its own lossless picture. "reduced" is 1 when the reduced decode was
// taken for both edits. The time is that of all the exports.
void ExportReducedSimilarity(benchmark::State& state) {
  const fs::path real = bench_dir() / "real_24mp.jpg";
  if (!bench::camera_jpeg_24mp(real)) {
    state.SkipWithError("the shared large photograph is absent (../shared/fixtures/large)");
    return;
  }
  const lx_core::model::EditParams start = quillmere_lib::state::starting_edit(lx_core::settings::AppSettings{});
  const lx_core::model::EditParams graded = graded_edit();
  // The picture one export delivers, decoded; empty when it failed.
  const auto delivered = [&](const lx_core::model::EditParams& edit, lx_core::settings::ExportFormat format,
                             bool full) -> RgbImage {
    lx_core::settings::ExportOptions options = export_options();
    options.format = format;
    exports::Photo photo;
    photo.jpeg = real;
    photo.edit = edit;
    photo.output = bench_dir() / (full ? "real_full" : "real_reduced");
    exports::ExportExtras extras;
    extras.full_size = full;
    if (!exports::export_photo(photo, options, extras)) return {};
    auto decoded = decode::decode_file(photo.output);
    return decoded ? to_rgb8(*decoded) : RgbImage{};
  };
  const auto ssim = [](const RgbImage& a, const RgbImage& b) {
    return a.empty() || b.empty() ? -1.0 : test::ssim_luma(a, b);
  };
  using lx_core::settings::ExportFormat;
  for (auto _ : state) {
    for (const auto& [name, edit] : {std::pair{"start", &start}, std::pair{"graded", &graded}}) {
      const RgbImage png_full = delivered(*edit, ExportFormat::Png, true);
      const RgbImage jpeg_full = delivered(*edit, ExportFormat::Jpeg, true);
      state.counters[fmt::format("ssim_{}", name)] = ssim(delivered(*edit, ExportFormat::Png, false), png_full);
      state.counters[fmt::format("ssim_{}_jpeg", name)] = ssim(delivered(*edit, ExportFormat::Jpeg, false), jpeg_full);
      // The yardstick of the JPEG figure: the full-size export's own file
      // against its lossless picture, what the encoder alone costs.
      state.counters[fmt::format("ssim_{}_encoder", name)] = ssim(jpeg_full, png_full);
    }
  }
  const bool reduced = exports::reduced_decode(std::nullopt, real, start, export_options()).has_value() &&
                       exports::reduced_decode(std::nullopt, real, graded, export_options()).has_value();
  state.counters["reduced"] = reduced ? 1.0 : 0.0;
}

BENCHMARK(ExportReducedSimilarity)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
