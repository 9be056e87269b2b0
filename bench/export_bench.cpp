// Export rate: 100 camera-size JPEGs (6000 x 4000) exported at a 2560-pixel
// long edge as JPEG quality 90 with the starting edit (camera look 0, no
// watermark, no upscaler), the photographs run as the export job runs them
// (as many at once as the memory plan allows, each on the data-parallel
// pool), beside vipsthumbnail doing the same resize and encode of the same
// files in the same run. vipsthumbnail gets the same number of photographs
// at once: that many processes, each given its share of the files (each
// process threads its own work, as libvips does).
//   build/release/bench/quillmere_bench --benchmark_filter=Export
// The files are generated once into $TMPDIR/quillmere_export_bench and kept
// for later runs (about 0.9 GB).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/parallel.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/export.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "quillmere_lib/state/photo_edit.hpp"
#include "peer.hpp"
#include "scene.hpp"

namespace {

using namespace lx_image;
namespace fs = std::filesystem;

constexpr int kPhotos = 100;
constexpr std::uint32_t kLongEdge = 2560;
constexpr int kQuality = 90;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_export_bench"; }

const std::vector<fs::path>& camera_jpegs() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    fs::create_directories(bench_dir() / "in");
    const RgbImage frame = bench::scene(6000, 4000, 7);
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

// How many photographs the export job renders at once here.
std::uint32_t at_once() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return quillmere_lib::commands::photos_at_once(24.0, cores, lx_core::settings::AppSettings{}.memory_budget_mb,
                                                 false);
}

// Exports every file as the export job does; the first failure.
lx_core::Result<void> export_all(const std::vector<fs::path>& files, const fs::path& out, std::uint32_t batch) {
  lx_core::settings::ExportOptions options;
  options.jpeg_quality = kQuality;
  options.long_edge = kLongEdge;
  const lx_core::model::EditParams edit = quillmere_lib::state::starting_edit(lx_core::settings::AppSettings{});
  for (std::size_t start = 0; start < files.size(); start += batch) {
    const std::size_t n = std::min<std::size_t>(batch, files.size() - start);
    auto done = lx_core::parallel::for_each(n, [&](std::size_t i) {
      exports::Photo photo;
      photo.jpeg = files[start + i];
      photo.edit = edit;
      photo.output = out / files[start + i].filename();
      return exports::export_photo(photo, options, {});
    });
    if (!done) return done;
  }
  return {};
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
// the iterations' ratios).
void Export(benchmark::State& state) {
  const auto& files = camera_jpegs();
  const fs::path ours = bench_dir() / "ours", theirs = bench_dir() / "vips";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  const std::uint32_t batch = at_once();
  double vips_total = 0.0, ratio_total = 0.0;
  for (auto _ : state) {
    std::string failure;
    const double vips_s = bench::seconds_of([&] { failure = vipsthumbnail_all(files, theirs, batch); });
    lx_core::Result<void> done;
    const double ours_s = bench::seconds_of([&] { done = export_all(files, ours, batch); });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    if (!done) {
      state.SkipWithError(done.error().to_string().c_str());
      return;
    }
    state.SetIterationTime(ours_s);
    vips_total += vips_s;
    ratio_total += ours_s / vips_s;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["at_once"] = batch;
  state.counters["vips_s"] = vips_total / n;
  state.counters["ratio"] = ratio_total / n;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

BENCHMARK(Export)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
