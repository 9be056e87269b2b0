// RAW development where a photographer waits: one 24 MP Bayer DNG without an
// embedded preview or a sibling JPEG developed to a 2560-pixel JPEG, through
// the previews stage's own path (load, develop, turn upright, resample to
// 2560, 640 and 320, measure, write three JPEGs; the proxy at quality 90,
// 4:4:4), beside darktable-cli and rawtherapee-cli making the 2560-pixel
// JPEG at quality 90 from the same file in the same run.
//
// What the peers do beyond ours, with their default processing of a RAW:
// darktable (4.2, --hq true: the full frame is developed, then downscaled)
// runs its default pipeline (highlight reconstruction, RCD demosaic, colour
// calibration, exposure, filmic) and pays its start-up (library, presets,
// OpenCL probe switched off) in every run; RawTherapee (5.9) demosaics with
// AMaZE, works in a wide-gamut space with its tone curve and Lanczos
// resizing of the profile below, and pays its own start-up. Ours demosaics
// with patterned pixel grouping and renders the camera colours with our own
// colour path; it also writes the mid-size and thumbnail files.
//
// The DNG is made once from the shared large photograph: cropped to 3:2 and
// resized to 6000 x 4000, turned back into the bench camera's linear sensor
// values (the inverse of its colour rendering and white balance, highlights
// clipped at the white level), laid out as an RGGB mosaic with photon and
// read noise. Install the peers and run the figures with
// bench/raw_develop/yardstick.sh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_dng.hpp"
#include "large_photo.hpp"
#include "measure.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/proxy.hpp"
#include "lx_image/raw_color.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_raw_develop_bench"; }

// The bench camera's sensor seeing the photograph: camera = A * linear sRGB
// (A the camera's sRGB-to-white-balanced-camera matrix, rows summing to 1,
// as our colour path inverts it), times the as-shot neutral, scaled between
// the black and white levels; noise of a sensor with 0.4 DN per electron
// and 3 DN of read noise.
bool write_camera_dng(const fs::path& path) {
  const auto frame = bench::camera_frame_24mp();
  if (!frame) return false;
  lx_image::raw_color::Mat3 a{};
  for (int r = 0; r < 3; ++r) {
    float sum = 0.0f;
    for (int c = 0; c < 3; ++c) {
      float v = 0.0f;
      for (int j = 0; j < 3; ++j) v += bench::kDngColorMatrix[r * 3 + j] * lx_image::raw_color::kSrgbToXyz[j * 3 + c];
      a[r * 3 + c] = v;
      sum += v;
    }
    for (int c = 0; c < 3; ++c) a[r * 3 + c] /= sum;
  }
  const auto& linear = lx_image::engine::decode_table();
  const float range = bench::kDngWhite - bench::kDngBlack;
  std::mt19937 rng(24);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  const fs::path part = path.string() + ".part";  // a run stopped midway leaves no short file
  fs::create_directories(path.parent_path());
  const bool ok = bench::write_bayer_dng(part, frame->width, frame->height, [&](std::uint32_t x, std::uint32_t y) {
    const int c = static_cast<int>((y & 1) + (x & 1));  // RGGB: 0 red, 1 green, 2 blue
    const std::uint8_t* p = frame->at(x, y);
    const float v = a[c * 3] * linear[p[0]] + a[c * 3 + 1] * linear[p[1]] + a[c * 3 + 2] * linear[p[2]];
    const float signal = std::max(v * bench::kDngAsShotNeutral[c], 0.0f) * range;
    const float dn = bench::kDngBlack + signal + unit(rng) * std::sqrt(0.4f * signal + 9.0f);
    return static_cast<std::uint16_t>(std::clamp(std::round(dn), 0.0f, static_cast<float>(bench::kDngWhite)));
  });
  if (!ok) return false;
  std::error_code ec;
  fs::rename(part, path, ec);
  return !ec;
}

const fs::path& camera_dng() {
  static const fs::path file = [] {
    const fs::path p = bench_dir() / "camera_24mp.dng";
    if (fs::exists(p) || write_camera_dng(p)) return p;
    return fs::path();
  }();
  return file;
}

// RawTherapee's resize to a 2560-pixel bounding box (Lanczos, as ours), on
// top of its defaults for a RAW.
fs::path rawtherapee_profile() {
  const fs::path p = bench_dir() / "resize_2560.pp3";
  std::ofstream(p) << "[Version]\nAppVersion=5.9\nVersion=346\n\n"
                      "[Resize]\nEnabled=true\nScale=1\nAppliesTo=Cropped area\nMethod=Lanczos\n"
                      "DataSpecified=3\nWidth=2560\nHeight=2560\nAllowUpscaling=false\n";
  return p;
}

void skip_without_dng(benchmark::State& state) {
  state.SkipWithError("the shared large photograph (../shared/fixtures/large) is absent, or the DNG could not be made");
}

// Each repetition runs darktable-cli, rawtherapee-cli and ours one after the
// other (ours first or last by turns); the counters are each one's wall and CPU seconds and peak resident
// MiB, and our wall time over each peer's. Ours is timed in this process
// (its peak is this whole process's, the benchmark's own pages included);
// the peers as child processes, start-up included.
void RawDngTo2560Jpeg(benchmark::State& state) {
  const fs::path& dng = camera_dng();
  if (dng.empty()) return skip_without_dng(state);
  const fs::path out = bench_dir() / "out", cache = out / "cache", dt_config = bench_dir() / "darktable-config";
  fs::create_directories(out);
  const fs::path pp3 = rawtherapee_profile();
  const fs::path dt_jpeg = out / "darktable.jpg", rt_jpeg = out / "rawtherapee.jpg";
  bench::Usage ours, darktable, rawtherapee;
  const auto run_ours = [&] {
    ours = bench::in_process([&] {
      return lx_image::proxy::make_previews(1, dng, std::nullopt, cache, lx_image::proxy::ProxySettings{})
          .has_value();
    });
  };
  static int repetition = 0;  // each repetition is a call of its own
  for (auto _ : state) {
    // Ours runs first in every other repetition and last in the others: our
    // previews right after the two peers took 0.63 s where they took 0.45 s
    // before them (one run at load 30), so neither side gets only one of
    // the two.
    const bool ours_first = repetition++ % 2 == 0;
    if (ours_first) run_ours();
    fs::remove(dt_jpeg);  // darktable-cli never replaces a file: it would write darktable_01.jpg
    darktable = bench::child({"darktable-cli", dng.string(), dt_jpeg.string(), "--width", "2560", "--height", "2560",
                              "--hq", "true", "--apply-custom-presets", "false", "--core", "--configdir",
                              dt_config.string(), "--library", ":memory:", "--disable-opencl", "--conf",
                              "plugins/imageio/format/jpeg/quality=90"});
    rawtherapee = bench::child({"rawtherapee-cli", "-q", "-Y", "-o", rt_jpeg.string(), "-j90", "-js3", "-p",
                                pp3.string(), "-c", dng.string()});
    if (!ours_first) run_ours();
    if (!darktable.ok) state.SkipWithError("darktable-cli failed (bench/raw_develop/yardstick.sh installs it)");
    if (!rawtherapee.ok) state.SkipWithError("rawtherapee-cli failed (bench/raw_develop/yardstick.sh installs it)");
    if (!ours.ok) state.SkipWithError("our previews of the DNG failed");
  }
  bench::report_ours(state, ours);
  bench::report_peer(state, ours, darktable, "darktable", "ratio_darktable");
  bench::report_peer(state, ours, rawtherapee, "rawtherapee", "ratio_rawtherapee");
  state.counters["load"] = bench::load_average();
}

// Ours alone, and the development alone (the decoded 16-bit frame, no
// resampling or JPEG): for profiles and for telling the two apart.
void RawDngTo2560JpegOurs(benchmark::State& state) {
  const fs::path& dng = camera_dng();
  if (dng.empty()) return skip_without_dng(state);
  const fs::path cache = bench_dir() / "out" / "cache";
  bench::Usage ours;
  for (auto _ : state) {
    ours = bench::in_process([&] {
      return lx_image::proxy::make_previews(1, dng, std::nullopt, cache, lx_image::proxy::ProxySettings{})
          .has_value();
    });
    if (!ours.ok) state.SkipWithError("our previews of the DNG failed");
  }
  bench::report_ours(state, ours);
}

void RawDngDevelopOnly(benchmark::State& state) {
  const fs::path& dng = camera_dng();
  if (dng.empty()) return skip_without_dng(state);
  bench::Usage ours;
  for (auto _ : state) {
    ours = bench::in_process([&] { return lx_image::decode::develop_raw_with(dng, std::nullopt).has_value(); });
    if (!ours.ok) state.SkipWithError("the development failed");
  }
  bench::report_ours(state, ours);
}

// Our colour rendering alone over a 24 MP intermediate in the decoder's
// layout (a smooth scene with highlights), on one thread and on the pool.
void RawColourRender(benchmark::State& state) {
  constexpr std::uint32_t w = 6000, h = 4000;
  std::vector<std::uint16_t> quads(std::size_t{w} * h * 4);
  std::mt19937 rng(9);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint16_t* p = &quads[(std::size_t{y} * w + x) * 4];
      const float base = 0.5f + 0.5f * std::sin(x * 0.002f) * std::cos(y * 0.003f);
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint16_t>(std::clamp(base * (0.6f + 0.3f * c) * 65535.0f + (rng() % 512), 0.0f, 65535.0f));
    }
  const std::span<const std::uint16_t[4]> pixels(reinterpret_cast<const std::uint16_t(*)[4]>(quads.data()),
                                                 std::size_t{w} * h);
  const lx_image::raw_color::Mat3 m = {1.6f, -0.5f, -0.1f, -0.2f, 1.4f, -0.2f, 0.0f, -0.4f, 1.4f};
  const unsigned threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state)
    lx_image::parallel::with_threads(threads, [&] {
      benchmark::DoNotOptimize(lx_image::raw_color::render(w, h, pixels, {2.0f, 1.0f, 1.43f}, m));
    });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * w * h);
}

BENCHMARK(RawColourRender)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawDngTo2560Jpeg)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawDngTo2560JpegOurs)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawDngDevelopOnly)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
