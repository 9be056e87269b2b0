// Merging frames at 24 megapixels (6000 x 4000, 16-bit RGB TIFFs made here
// from a textured scene defined in linear light), each beside a peer tool
// doing the same work on the same files in the same run:
//  - exposure fusion of brackets of 3 aligned frames (-2, 0, +2 EV) against
//    enfuse with Mertens-like weights; the score is the SSIM of the luma of
//    the two pictures (they differ in how contrast and exposedness are
//    measured), beside each side's peak of resident memory. Three brackets:
//    the textured scene, and two real photographs (the shared large one and
//    a sunset from Debian's wallpapers) brought back to linear light with
//    their highlights' range restored and exposed with a sensor's noise and
//    clipping. Each is run twice: with alignment and the hold on movement
//    off (the work enfuse does) and with the merge's default settings;
//  - a focus stack of 5 frames, each sharp at its own depth of a scene whose
//    depth grows left to right and blurred by its distance from it, against
//    enfuse's hard-mask contrast fusion; both pictures are scored by the
//    SSIM of their luma against the sharp truth;
//  - aligning 3 frames of a handheld bracket (+-1 EV) seen through known
//    homographies (shift, rotation about the centre, a little scale), our
//    load, alignment and warp against align_image_stack -a (which also
//    writes its warped frames); both are scored by the worst corner error
//    against the known transform (align_image_stack's mapping is read back
//    through Hugin's pano_trafo);
//  - the noise, mean and median merges of 8 noisy frames, against libvips'
//    mean (for both means) and band-rank median; the pictures are scored
//    against the noiseless truth.
// Our side is what the merge job does: the frames loaded from their files
// one at a time, merged, and the picture written as a 16-bit TIFF. Each
// repetition times the peer and then ours, one after the other, so both see
// the same load on a shared machine; the time reported is ours, "peer_s"
// the peer's, "ratio" ours over its, "load" the one-minute load average
// when the repetition started; medians of 5 repetitions.
//   bash bench/merge/yardstick.sh [path/to/quillmere_bench]
// (installs enfuse and hugin-tools, then runs these benchmarks; vips comes
// with set-up). The frames
// are generated once into $TMPDIR/quillmere_merge_bench and kept for later
// runs (about 3 GB).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "../lx-image/tests/stack_scenes.hpp"
#include "lx_core/files.hpp"
#include "large_photo.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "lx_image/stack.hpp"
#include "lx_image/stack/geometry.hpp"
#include "measure.hpp"
#include "peer.hpp"
#include "tiff_file.hpp"

namespace {

using namespace lx_image;
using stack::pyramid::Img;
using stack::merge::Mode;
namespace fs = std::filesystem;
namespace geometry = stack::geometry;

constexpr std::size_t kW = 6000, kH = 4000;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_merge_bench"; }

// ---- the frames ---------------------------------------------------------------

template <class Body>
void each_row(std::size_t rows, std::size_t row_work, Body&& body) {
  parallel::for_rows(static_cast<std::uint32_t>(rows), row_work, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y) body(y);
  });
}

// The scene's linear radiance seen by a frame whose pixel (u, v) looks at
// the scene point `at`(u, v) (the identity when absent).
Img linear_scene(const std::function<geometry::Point(double, double)>& at = nullptr) {
  Img out(kW, kH, 3);
  each_row(kH, kW * 3 * 40, [&](std::size_t v) {
    for (std::size_t u = 0; u < kW; ++u) {
      const geometry::Point p = at ? at(static_cast<double>(u), static_cast<double>(v))
                                   : geometry::Point{static_cast<double>(u), static_cast<double>(v)};
      for (int c = 0; c < 3; ++c) out.px(u, v)[c] = stack::test::sheet(p.x, p.y, c);
    }
  });
  return out;
}

// Linear radiance times `gain`, clipped at 1 and display-encoded.
Img exposed(const Img& linear, float gain) {
  Img out(linear.width, linear.height, 3);
  each_row(linear.height, linear.width * 3, [&](std::size_t y) {
    for (std::size_t i = y * linear.width * 3; i < (y + 1) * linear.width * 3; ++i)
      out.data[i] = stack::merge::encode(std::min(1.0f, linear.data[i] * gain));
  });
  return out;
}

// The files of one set, made by `make` (frame index -> frame) unless a
// complete earlier run left them.
std::vector<fs::path> frame_set(const std::string& name, std::size_t count, const std::function<Img(std::size_t)>& make) {
  std::vector<fs::path> paths;
  const fs::path dir = bench_dir() / name;
  fs::create_directories(dir);
  const std::uintmax_t size = kW * kH * 6;  // the samples; the header comes on top
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(dir / (std::to_string(i) + ".tif"));
    if (fs::exists(paths.back()) && fs::file_size(paths.back()) >= size) continue;
    const Img f = make(i);
    bench::write_tiff16(paths.back().string(), kW, kH, [&](std::uint32_t y, std::uint16_t* row) {
      for (std::size_t k = 0; k < kW * 3; ++k) row[k] = stack::merge::to_u16(f.data[y * kW * 3 + k]);
    });
  }
  return paths;
}

const Img& scene() {
  static const Img s = linear_scene();
  return s;
}

// A homography (reference pixel -> frame pixel) that shifts by (dx, dy),
// turns by `degrees` and scales by `s` about the frame's centre.
geometry::Homography about_centre(double dx, double dy, double degrees, double s) {
  const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0, t = degrees * M_PI / 180.0;
  const double a = s * std::cos(t), b = -s * std::sin(t), c = s * std::sin(t), d = s * std::cos(t);
  return {a, b, cx + dx - a * cx - b * cy, c, d, cy + dy - c * cx - d * cy, 0, 0, 1};
}

// The bracket: the middle frame is the reference (frame -> scene is the
// identity), the others seen through these.
const std::array<geometry::Homography, 3>& handheld() {
  static const std::array<geometry::Homography, 3> h{about_centre(31.4, -18.7, 0.6, 1.0), stack::align::kIdentity,
                                                      about_centre(-22.8, 27.3, -0.9, 1.012)};
  return h;
}

// Noise of about `sigma`, fixed by frame, pixel and channel: the sum of four
// hashed uniforms, near enough to a Gaussian for grain.
float grain(std::size_t frame, std::size_t i, float sigma) {
  float sum = 0.0f;
  for (std::uint32_t k = 0; k < 4; ++k) {
    std::uint64_t h = (i * 4 + k) * 0x9e3779b97f4a7c15ull ^ (frame + 1) * 0xc2b2ae3d27d4eb4full;
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
    sum += static_cast<float>(h >> 40) * 0x1p-24f;
  }
  return (sum - 2.0f) * 1.7320508f * sigma;  // four uniforms have variance 1/3
}

// The frame of a scene whose depth grows left to right, focused at depth d
// (0 at the left edge, 1 at the right): every column blurred, in linear
// light, by a Gaussian of sigma 0.25 + 12 |x/W - d| pixels (at most 5).
Img focused_at(const Img& linear, double d) {
  const std::size_t w = linear.width, h = linear.height, row = w * 3;
  constexpr int R = 15;  // 3 sigma of the widest blur
  std::vector<float> taps((2 * R + 1) * w, 0.0f);  // taps[(k + R) * w + x]
  for (std::size_t x = 0; x < w; ++x) {
    const double sigma = std::min(5.0, 0.25 + 12.0 * std::fabs(static_cast<double>(x) / w - d));
    const int r = std::min(R, static_cast<int>(std::ceil(3 * sigma)));
    double sum = 0;
    for (int k = -r; k <= r; ++k) sum += std::exp(-(k * k) / (2 * sigma * sigma));
    for (int k = -r; k <= r; ++k) taps[(k + R) * w + x] = static_cast<float>(std::exp(-(k * k) / (2 * sigma * sigma)) / sum);
  }
  Img across(w, h, 3), out(w, h, 3);
  each_row(h, row * (2 * R + 1), [&](std::size_t y) {
    float* o = across.data.data() + y * row;
    const float* in = linear.data.data() + y * row;
    for (std::size_t x = 0; x < w; ++x)
      for (int k = -R; k <= R; ++k) {
        const float t = taps[(k + R) * w + x];
        if (t == 0.0f) continue;
        const auto xx = static_cast<std::size_t>(std::clamp<long>(static_cast<long>(x) + k, 0, static_cast<long>(w) - 1));
        for (int c = 0; c < 3; ++c) o[x * 3 + c] += t * in[xx * 3 + c];
      }
  });
  each_row(h, row * (2 * R + 1), [&](std::size_t y) {
    float* o = out.data.data() + y * row;
    for (int k = -R; k <= R; ++k) {
      const auto yy = static_cast<std::size_t>(std::clamp<long>(static_cast<long>(y) + k, 0, static_cast<long>(h) - 1));
      const float* in = across.data.data() + yy * row;
      const float* t = taps.data() + (k + R) * w;
      for (std::size_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) o[x * 3 + c] += t[x] * in[x * 3 + c];
    }
  });
  return exposed(out, 1.0f);
}

constexpr double kFocusDepths[5] = {0.1, 0.3, 0.5, 0.7, 0.9};

const std::vector<fs::path>& bracket() {
  static const auto f = frame_set("bracket", 3, [](std::size_t i) { return exposed(scene(), std::ldexp(1.0f, 2 * static_cast<int>(i) - 2)); });
  return f;
}

// A photograph cropped to 3:2 and resized to 6000 x 4000, as linear light
// whose highlights are given back the range the JPEG clipped: v + 15 v^8,
// so that white is 4 stops above it while mid-tones barely move (0.5 gains
// 12 %). Empty when the file cannot be read.
Img photo_radiance(const fs::path& file) {
  auto decoded = decode::decode_file(file);
  if (!decoded) return {};
  const RgbImage full = to_rgb8(*decoded);
  const std::uint32_t cw = std::min(full.width, full.height * 3 / 2), ch = cw * 2 / 3;
  RgbImage crop(cw, ch);
  for (std::uint32_t y = 0; y < ch; ++y)
    std::memcpy(crop.at(0, y), full.at((full.width - cw) / 2, (full.height - ch) / 2 + y), std::size_t{cw} * 3);
  const RgbImage sized = resize::resample(crop, kW, kH, resize::Filter::Triangle);
  Img out(kW, kH, 3);
  each_row(kH, kW * 3, [&](std::size_t y) {
    for (std::size_t i = y * kW * 3; i < (y + 1) * kW * 3; ++i) {
      const float v = stack::merge::decode(static_cast<float>(sized.data[i]) / 255.0f);
      const float v2 = v * v, v4 = v2 * v2;
      out.data[i] = v + 15.0f * v4 * v4;
    }
  });
  return out;
}

// A bracket (-2, 0, +2 EV) of a real photograph: its radiance times each
// exposure, with shot and read noise (sqrt of the signal, 0.4 % at white,
// and 0.05 %), clipped at 1 as a sensor clips. The frames differ in what
// they clip and in their noise, as a camera's do; they share one view.
// Empty when the photograph is absent.
std::vector<fs::path> photo_bracket(const std::string& name, const fs::path& file) {
  if (file.empty() || !fs::exists(file)) return {};
  std::optional<Img> radiance;
  return frame_set(name, 3, [&](std::size_t i) {
    if (!radiance) radiance = photo_radiance(file);
    if (radiance->data.empty()) return Img(kW, kH, 3);
    const float gain = std::ldexp(1.0f, 2 * static_cast<int>(i) - 2);
    Img out(kW, kH, 3);
    each_row(kH, kW * 3 * 8, [&](std::size_t y) {
      for (std::size_t j = y * kW * 3; j < (y + 1) * kW * 3; ++j) {
        const float e = radiance->data[j] * gain;
        const float noisy = e + grain(i, j, 0.004f * std::sqrt(std::min(e, 1.0f)) + 0.0005f);
        out.data[j] = stack::merge::encode(std::clamp(noisy, 0.0f, 1.0f));
      }
    });
    return out;
  });
}

// The brackets fused: the textured scene, the shared large photograph (a
// bird, sharp, before an out-of-focus background) and a sunset from Debian's
// wallpapers (the sun against the sky, hills against it).
struct Bracket {
  std::string name;
  std::vector<fs::path> files;
};
const Bracket& bracket_of(std::int64_t which) {
  static const Bracket scene_bracket{"scene", bracket()};
  static const Bracket bird{"bird", photo_bracket("bracket_bird", bench::large_photo())};
  static const Bracket sunset{"sunset", photo_bracket("bracket_sunset", "/usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg")};
  return which == 0 ? scene_bracket : which == 1 ? bird : sunset;
}
const std::vector<fs::path>& focus_stack() {
  static const auto f = frame_set("focus", 5, [](std::size_t i) { return focused_at(scene(), kFocusDepths[i]); });
  return f;
}
const fs::path& sharp_truth() {
  static const auto f = frame_set("truth", 1, [](std::size_t) { return exposed(scene(), 1.0f); });
  return f[0];
}
const std::vector<fs::path>& handheld_bracket() {
  static const auto f = frame_set("handheld", 3, [](std::size_t i) {
    if (i == 1) return exposed(scene(), 1.0f);
    const geometry::Homography back = *geometry::inverse(handheld()[i]);
    return exposed(linear_scene([&](double u, double v) { return geometry::apply(back, {u, v}); }),
                   i == 0 ? 0.5f : 2.0f);
  });
  return f;
}
const std::vector<fs::path>& noisy_set() {
  static const auto f = frame_set("noisy", 8, [](std::size_t i) {
    Img frame = exposed(scene(), 1.0f);
    each_row(frame.height, frame.width * 3, [&](std::size_t y) {
      for (std::size_t j = y * frame.width * 3; j < (y + 1) * frame.width * 3; ++j) frame.data[j] += grain(i, j, 0.04f);
    });
    return frame;
  });
  return f;
}

// ---- scores -------------------------------------------------------------------

Img load_file(const fs::path& p) {
  auto f = stack::load(std::nullopt, p);
  return f ? std::move(*f) : Img();
}

// Mean SSIM of the luma of two display-encoded pictures of one size (Wang,
// Bovik, Sheikh and Simoncelli 2004: an 11-tap Gaussian window of sigma
// 1.5, K1 = 0.01, K2 = 0.03, range 1), over the pixels whose window lies
// inside the picture; -1 when the sizes differ.
double ssim_luma(const Img& a, const Img& b) {
  if (a.width != b.width || a.height != b.height || a.width < 11 || a.height < 11) return -1.0;
  const std::size_t w = a.width, h = a.height;
  constexpr int R = 5;
  float g[2 * R + 1];
  float gs = 0;
  for (int k = -R; k <= R; ++k) gs += g[k + R] = std::exp(-(k * k) / (2 * 1.5f * 1.5f));
  for (float& v : g) v /= gs;
  // Horizontal window sums of x, y, xx, yy, xy.
  std::vector<std::array<float, 5>> across(w * h);
  each_row(h, w * 5 * (2 * R + 1), [&](std::size_t y) {
    std::vector<std::array<float, 2>> l(w);
    for (std::size_t x = 0; x < w; ++x)
      l[x] = {lx_image::luma::rec709(a.px(x, y)), lx_image::luma::rec709(b.px(x, y))};
    for (std::size_t x = R; x + R < w; ++x) {
      std::array<float, 5> s{};
      for (int k = -R; k <= R; ++k) {
        const auto [p, q] = l[x + k];
        const float t = g[k + R];
        s[0] += t * p, s[1] += t * q, s[2] += t * p * p, s[3] += t * q * q, s[4] += t * p * q;
      }
      across[y * w + x] = s;
    }
  });
  std::vector<double> rows(h, 0.0);
  constexpr double C1 = 0.01 * 0.01, C2 = 0.03 * 0.03;
  each_row(h, w * 5 * (2 * R + 1), [&](std::size_t y) {
    if (y < R || y + R >= h) return;
    double sum = 0;
    for (std::size_t x = R; x + R < w; ++x) {
      double s[5] = {0, 0, 0, 0, 0};
      for (int k = -R; k <= R; ++k)
        for (int m = 0; m < 5; ++m) s[m] += g[k + R] * across[(y + k) * w + x][m];
      const double mx = s[0], my = s[1], vx = s[2] - mx * mx, vy = s[3] - my * my, cxy = s[4] - mx * my;
      sum += ((2 * mx * my + C1) * (2 * cxy + C2)) / ((mx * mx + my * my + C1) * (vx + vy + C2));
    }
    rows[y] = sum;
  });
  double total = 0;
  for (double r : rows) total += r;
  return total / (static_cast<double>(w - 2 * R) * static_cast<double>(h - 2 * R));
}

// ---- the two sides ------------------------------------------------------------

// Our merge as the merge job runs it; empty when it succeeded.
std::string merge_files(const std::vector<fs::path>& files, Mode mode, const stack::Settings& settings,
                        const fs::path& out) {
  const auto merged = stack::merge_frames([&](std::size_t i) { return stack::load(std::nullopt, files[i]); },
                                          files.size(), files.size() / 2, mode, settings, 0.0,
                                          [](std::string_view, std::size_t, std::size_t) {}, [] { return false; });
  if (!merged) return merged.error().to_string();
  if (merged->used.size() != files.size()) return "a frame was left out";
  auto tiff = stack::tiff16(merged->image, {});
  if (!tiff) return tiff.error().to_string();
  auto written = lx_core::files::replace_file(out, std::string_view(reinterpret_cast<const char*>(tiff->data()), tiff->size()));
  if (!written) return written.error().to_string();
  return {};
}

std::vector<std::string> with_files(std::vector<std::string> args, const std::vector<fs::path>& files) {
  for (const auto& f : files) args.push_back(f.string());
  return args;
}

// A peer's run under /usr/bin/time (its peak is its own, not this
// process's); not ok when it failed.
bench::Usage run_peer(const std::vector<std::string>& args) { return bench::child(args); }
// Several tools in turn as one run: the times add up, the peak is the
// largest of theirs.
bench::Usage run_peers(const std::vector<std::vector<std::string>>& runs) {
  bench::Usage all;
  for (const auto& args : runs) {
    const bench::Usage u = run_peer(args);
    all.wall_s += u.wall_s;
    all.cpu_s += u.cpu_s;
    all.peak_mb = std::max(all.peak_mb, u.peak_mb);
    if (!u.ok) {
      all.ok = false;
      break;
    }
  }
  return all;
}

// Times `peer` and then `ours` once per iteration; `score` (run once per
// `key`, after the first repetition) sets the quality counters, which the
// later repetitions repeat. Beside the times: "peak_mb", our process's
// peak of resident memory during our run, and "peer_peak_mb", the peer's.
void compare(benchmark::State& state, const std::string& key, const std::function<bench::Usage()>& peer,
             const std::function<std::string()>& ours, const std::function<void(benchmark::State&)>& score) {
  static std::map<std::string, benchmark::UserCounters> scored;
  double peer_total = 0, ratio_total = 0, load_total = 0, peak = 0, peer_peak = 0;
  for (auto _ : state) {
    load_total += bench::load_average();
    const bench::Usage theirs = peer();
    if (!theirs.ok) {
      state.SkipWithError("the peer tool failed (is it installed?)");
      return;
    }
    std::string failure;
    // The heap this process freed before (the last repetition's picture and
    // file, the scores' planes) goes back to the system first: the peak is
    // then the merge's own, from a start as fresh as the peer's.
    malloc_trim(0);
    const bench::Usage mine = bench::in_process([&] {
      failure = ours();
      return failure.empty();
    });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(mine.wall_s);
    peer_total += theirs.wall_s;
    ratio_total += mine.wall_s / theirs.wall_s;
    peak = std::max(peak, mine.peak_mb);
    peer_peak = std::max(peer_peak, theirs.peak_mb);
  }
  const auto n = static_cast<double>(state.iterations());
  auto& counters = scored[key];
  if (counters.empty()) {
    score(state);
    counters = state.counters;
  }
  state.counters = counters;
  state.counters["peer_s"] = peer_total / n;
  state.counters["ratio"] = ratio_total / n;
  state.counters["load"] = load_total / n;
  state.counters["peak_mb"] = peak;
  state.counters["peer_peak_mb"] = peer_peak;
}

const fs::path& out_dir() {
  static const fs::path d = [] {
    fs::create_directories(bench_dir() / "out");
    return bench_dir() / "out";
  }();
  return d;
}

void MergeFuse(benchmark::State& state) {
  const Bracket& b = bracket_of(state.range(0));
  const auto& files = b.files;
  if (files.empty()) {
    state.SkipWithError("the photograph of this bracket is absent");
    return;
  }
  const bool defaults = state.range(1) != 0;
  stack::Settings settings;
  if (!defaults) settings.align = settings.hold_movement = false;
  const fs::path theirs = out_dir() / ("fuse_" + b.name + "_enfuse.tif");
  const fs::path ours = out_dir() / ("fuse_" + b.name + (defaults ? "_ours_defaults.tif" : "_ours.tif"));
  compare(
      state, "fuse " + b.name + (defaults ? ", defaults" : ""),
      [&] {
        return run_peer(with_files({"enfuse", "--exposure-weight=1", "--saturation-weight=1",
                                           "--contrast-weight=1", "--exposure-optimum=0.5", "--exposure-width=0.2",
                                           "--depth=16", "--output=" + theirs.string()},
                                          files));
      },
      [&] { return merge_files(files, Mode::Hdr, settings, ours); },
      [&](benchmark::State& s) { s.counters["ssim"] = ssim_luma(load_file(ours), load_file(theirs)); });
}

void MergeFocus(benchmark::State& state) {
  const auto& files = focus_stack();
  const fs::path& truth = sharp_truth();
  stack::Settings settings;
  settings.align = false;
  const fs::path theirs = out_dir() / "focus_enfuse.tif", ours = out_dir() / "focus_ours.tif";
  compare(
      state, "focus",
      [&] {
        return run_peer(with_files({"enfuse", "--exposure-weight=0", "--saturation-weight=0",
                                           "--contrast-weight=1", "--hard-mask", "--depth=16",
                                           "--output=" + theirs.string()},
                                          files));
      },
      [&] { return merge_files(files, Mode::Focus, settings, ours); },
      [&](benchmark::State& s) {
        const Img t = load_file(truth);
        s.counters["ssim_ours"] = ssim_luma(load_file(ours), t);
        s.counters["ssim_peer"] = ssim_luma(load_file(theirs), t);
        double best = -1;
        for (const auto& f : files) best = std::max(best, ssim_luma(load_file(f), t));
        s.counters["ssim_best_frame"] = best;
      });
}

// Our alignment of the handheld bracket as the merge runs it (the frames
// loaded, their signals made, aligned to the middle one and warped); the
// homographies at full size, reference first.
std::optional<std::array<geometry::Homography, 3>> align_files(const std::vector<fs::path>& files) {
  std::array<geometry::Homography, 3> found{};
  found[1] = stack::align::kIdentity;
  auto ref = stack::load(std::nullopt, files[1]);
  if (!ref) return std::nullopt;
  const auto [anchor, n] = stack::signal(*ref);
  ref = Img();
  for (std::size_t i : {0, 2}) {
    auto frame = stack::load(std::nullopt, files[i]);
    if (!frame) return std::nullopt;
    const auto a = stack::align::align(anchor, stack::signal(*frame).first);
    if (!(a.score >= 0.5)) return std::nullopt;
    found[i] = stack::align::rescale(a.homography, std::ldexp(1.0, static_cast<int>(n)));
    auto warped = stack::align::warp(*frame, found[i], kW, kH);
    benchmark::DoNotOptimize(warped.first.data.data());
  }
  return found;
}

// Where align_image_stack's project maps the reference's corners into frame
// i: through the panorama with Hugin's own pano_trafo.
std::optional<std::array<geometry::Point, 4>> hugin_corners(const fs::path& pto, std::size_t i) {
  const fs::path corners = out_dir() / "corners.txt", pano = out_dir() / "pano.txt", frame = out_dir() / "frame.txt";
  {
    std::ofstream c(corners);
    for (const auto& p : stack::test::corners_through(stack::align::kIdentity, kW, kH)) c << p.x << ' ' << p.y << '\n';
  }
  // The project holds the frames in the order given: our reference, the
  // middle frame, is its image 1 (align_image_stack anchors on image 0).
  if (!bench::run_tool({"pano_trafo", pto.string(), "1"}, corners.string(), pano.string()).empty()) return std::nullopt;
  if (!bench::run_tool({"pano_trafo", "-r", pto.string(), std::to_string(i)}, pano.string(), frame.string()).empty())
    return std::nullopt;
  std::ifstream in(frame);
  std::array<geometry::Point, 4> out{};
  for (auto& p : out)
    if (!(in >> p.x >> p.y)) return std::nullopt;
  return out;
}

void MergeAlign(benchmark::State& state) {
  const auto& files = handheld_bracket();
  const fs::path pto = out_dir() / "aligned.pto";
  std::optional<std::array<geometry::Homography, 3>> found;
  compare(
      state, "align",
      [&] {
        return run_peer(
            with_files({"align_image_stack", "-a", (out_dir() / "aligned_").string(), "-p", pto.string()}, files));
      },
      [&] {
        found = align_files(files);
        return found ? std::string() : std::string("a frame did not line up");
      },
      [&](benchmark::State& s) {
        // Frame 0 is turned and shifted, frame 2 also scaled (which -a alone
        // has no parameter for): each tool's error on each.
        for (std::size_t i : {0, 2}) {
          const auto theirs = hugin_corners(pto, i);
          const std::string frame = i == 0 ? "_turned" : "_scaled";
          s.counters["corner_px_ours" + frame] = stack::test::corner_error((*found)[i], handheld()[i], kW, kH);
          s.counters["corner_px_peer" + frame] =
              theirs ? stack::test::corner_error(*theirs, stack::test::corners_through(handheld()[i], kW, kH)) : -1.0;
        }
      });
}

// libvips' per-pixel statistics over the 8 files: the median by band
// rank, or the mean by a sum scaled by 1/8 and brought back to 16 bits (one
// process per step, intermediates in vips' own uncompressed format).
// hugin_stacker does these merges too (and a sigma-clipped mean like our
// noise merge), but takes minutes on three such frames here, too long to
// run five times in a sitting.
bench::Usage vips_stack(const std::vector<fs::path>& files, bool median, const fs::path& out) {
  std::string list;
  for (const auto& f : files) {
    if (!list.empty()) list += ' ';
    list += f.string();
  }
  if (median) return run_peer({"vips", "bandrank", list, out.string()});
  const fs::path sum = out_dir() / "sum.v", scaled = out_dir() / "scaled.v";
  return run_peers({{"vips", "sum", list, sum.string()},
                    {"vips", "linear", sum.string(), scaled.string(), std::to_string(1.0 / files.size()), "0"},
                    {"vips", "cast", scaled.string(), out.string(), "ushort"}});
}

void stacker(benchmark::State& state, Mode mode) {
  const auto& files = noisy_set();
  stack::Settings settings;
  settings.align = false;
  const fs::path theirs = out_dir() / "stack_vips.tif", ours = out_dir() / "stack_ours.tif";
  compare(
      state, std::string(stack::mode_name(mode)),
      [&] { return vips_stack(files, mode == Mode::Median, theirs); },
      [&] { return merge_files(files, mode, settings, ours); },
      [&](benchmark::State& s) {
        const Img t = load_file(sharp_truth());
        s.counters["ssim_ours"] = ssim_luma(load_file(ours), t);
        s.counters["ssim_peer"] = ssim_luma(load_file(theirs), t);
        s.counters["ssim_one_frame"] = ssim_luma(load_file(files[0]), t);
      });
}

// The noise merge is a weighted mean in linear light; its yardstick is the
// plain mean.
void MergeNoise(benchmark::State& state) { stacker(state, Mode::Noise); }
void MergeMean(benchmark::State& state) { stacker(state, Mode::Mean); }
void MergeMedian(benchmark::State& state) { stacker(state, Mode::Median); }

void settings(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(MergeFuse)->ArgNames({"bracket", "defaults"})->ArgsProduct({{0, 1, 2}, {0, 1}})->Apply(settings);
BENCHMARK(MergeFocus)->Apply(settings);
BENCHMARK(MergeAlign)->Apply(settings);
BENCHMARK(MergeNoise)->Apply(settings);
BENCHMARK(MergeMean)->Apply(settings);
BENCHMARK(MergeMedian)->Apply(settings);

}  // namespace
