// Panorama stitching beside Hugin's command-line chain on the same six
// views, and the spread the merge dialog waits on beside Hugin's matcher.
//
// The views are the tests' panorama (a camera turning 48 degrees a step over
// a textured world, pitched and rolled a little) rendered at W x H with the
// focal length 0.75 W, written once as JPEGs (quality 95, 4:4:4) into
// $TMPDIR/quillmere_panorama_bench and kept for later runs.
//
// Panorama/W/H: each iteration runs Hugin's chain and then our merge, one
// after the other, so both see the same load on the shared machine:
//   pto_gen (50 degrees, its own default, as for photographs without EXIF),
//   cpfind --multirow, cpclean, autooptimiser -a -m -l -s,
//   pano_modify --canvas=AUTO --crop=AUTO, nona -m TIFF_m, enblend;
//   ours: the stitch in panorama mode with the canvas limit the merge
//   job's memory plan gives with the default budget (4096 MB), its rows
//   streamed into the 16-bit TIFF as the job writes it.
// Reported: our median time, "hugin_s" the chain's median, "ratio" ours over
// the chain's (target at most 0.3); the canvases ("canvas_mp" the chain's,
// "ours_canvas_mp" ours, "ours_limit_mp" the plan's limit, "hugin_content_mp"
// the box the chain's frames cover on its canvas, whose automatic size keeps
// the horizon on the middle row); the peaks of
// resident memory ("ours_peak_mb" of our run, "hugin_peak_mb" the largest
// of the chain's steps); the pose errors against the truth of the
// chain's optimised project and of our layout: the largest yaw, pitch and
// roll error over the views in degrees, once with only each solution's own
// yaw origin taken out (so pitch and roll also show how level it set the
// horizon) and once ("_rel") after the one turn of the whole solution that
// fits the truth best (the cameras' placement among themselves); the focal
// length error in per cent; and "rule_...", the first kind of error of the
// true cameras levelled by our own horizon rule (the views cannot tell the
// true horizon, so no solution of ours can do better there). The chain is
// slow, so each iteration's two times are also written to standard error as
// it ends.
//
// Spread/20: `spread` over 20 previews (2560 x 1707 JPEGs, as the cache keeps
// them), decoded as the command decodes them, beside cpfind --linearmatch
// (which likewise finds and matches features of neighbouring frames only)
// on the same files; "ratio" ours over cpfind's.
//
//   bash bench/hugin/yardstick.sh   (installs hugin-tools and enblend first)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/files.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/stack.hpp"
#include "lx_image/stack/panorama.hpp"
#include "measure.hpp"
#include "panorama_scenes.hpp"
#include "quillmere_lib/commands/merge.hpp"
#include "peer.hpp"
#include "stack_scenes.hpp"

namespace {

namespace fs = std::filesystem;
namespace stack = lx_image::stack;
namespace scene = lx_image::stack::test;
using stack::geometry::Mat3;

constexpr double kDeg = M_PI / 180.0;
// The settings' default memory budget.
constexpr std::uint64_t kDefaultBudgetMb = 4096;

fs::path bench_dir() { return fs::temp_directory_path() / "quillmere_panorama_bench"; }

void write_jpeg(const stack::pyramid::Img& view, const fs::path& to, std::uint8_t quality) {
  const auto bytes = lx_image::encode::encode_jpeg(stack::to_rgb8(view), quality, true, false, true);
  if (!bytes) return;
  (void)lx_core::files::replace_file(to, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The views of `cameras` at w x h, f = 0.75 w, the texture's finest detail
// `texel` pixels across, rendered once into `folder`.
std::vector<fs::path> rendered(const std::string& folder, const std::vector<Mat3>& cameras, std::size_t w,
                               std::size_t h, std::uint8_t quality, double texel = 1.5) {
  const fs::path dir = bench_dir() / folder;
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (std::size_t k = 0; k < cameras.size(); ++k) {
    const fs::path p = dir / ("view" + std::to_string(10 + k) + ".jpg");
    if (!fs::exists(p)) write_jpeg(scene::view(cameras[k], w, h, 0.75 * static_cast<double>(w), texel), p, quality);
    files.push_back(p);
  }
  return files;
}

std::vector<Mat3> panorama_cameras() {
  std::vector<Mat3> c;
  for (std::size_t k = 0; k < scene::kPanoramaViews; ++k) c.push_back(scene::panorama_camera(k));
  return c;
}

// ------------------------------------------------------------ poses

// Yaw, pitch and roll (degrees) of a camera-to-world turn made as
// yaw about y, then pitch about x, then roll about z (y pointing down).
struct Pose {
  double yaw = 0, pitch = 0, roll = 0;
};
Pose pose_of(const Mat3& c) {
  return {std::atan2(c[2], c[8]) / kDeg, std::asin(std::clamp(-c[5], -1.0, 1.0)) / kDeg, std::atan2(c[3], c[4]) / kDeg};
}

double wrap(double degrees) { return std::remainder(degrees, 360.0); }

struct Errors {
  double yaw = NAN, pitch = NAN, roll = NAN, focal = NAN;  // degrees, degrees, degrees, per cent
};

// The rotation nearest to m (its polar factor), by Higham's iteration
// m <- (m + m^-T) / 2.
Mat3 nearest_rotation(Mat3 m) {
  for (int i = 0; i < 50; ++i) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // m^-T = cofactor matrix / det.
    const Mat3 cof{m[4] * m[8] - m[5] * m[7], m[5] * m[6] - m[3] * m[8], m[3] * m[7] - m[4] * m[6],
                   m[2] * m[7] - m[1] * m[8], m[0] * m[8] - m[2] * m[6], m[1] * m[6] - m[0] * m[7],
                   m[1] * m[5] - m[2] * m[4], m[2] * m[3] - m[0] * m[5], m[0] * m[4] - m[1] * m[3]};
    for (int k = 0; k < 9; ++k) m[k] = 0.5 * (m[k] + cof[k] / det);
  }
  return m;
}

// The largest errors of the cameras `got` (camera to world) against the
// truth. `aligned`: after the one turn of the whole solution that fits the
// truth best, so only the cameras' placement among themselves counts;
// otherwise only the solution's choice of where yaw 0 is (the mean yaw
// difference) is taken out, and pitch and roll also show how level it set
// the horizon.
Errors errors_of(const std::vector<Mat3>& got, double focal, const std::vector<Mat3>& truth, double true_focal,
                 bool aligned) {
  if (got.size() != truth.size() || got.empty()) return {};
  std::vector<Pose> g, t;
  if (aligned) {
    Mat3 sum{};
    for (std::size_t k = 0; k < got.size(); ++k) {
      const Mat3 p = stack::geometry::multiply(truth[k], stack::geometry::transpose(got[k]));
      for (int i = 0; i < 9; ++i) sum[i] += p[i];
    }
    const Mat3 turn = nearest_rotation(sum);
    for (const Mat3& c : got) g.push_back(pose_of(stack::geometry::multiply(turn, c)));
  } else {
    for (const Mat3& c : got) g.push_back(pose_of(c));
  }
  for (const Mat3& c : truth) t.push_back(pose_of(c));
  double sx = 0, sy = 0;
  for (std::size_t k = 0; k < g.size(); ++k) {
    sx += std::cos(wrap(g[k].yaw - t[k].yaw) * kDeg);
    sy += std::sin(wrap(g[k].yaw - t[k].yaw) * kDeg);
  }
  const double offset = std::atan2(sy, sx) / kDeg;
  Errors e{0, 0, 0, 100 * std::fabs(focal / true_focal - 1)};
  for (std::size_t k = 0; k < g.size(); ++k) {
    e.yaw = std::max(e.yaw, std::fabs(wrap(g[k].yaw - t[k].yaw - offset)));
    e.pitch = std::max(e.pitch, std::fabs(g[k].pitch - t[k].pitch));
    e.roll = std::max(e.roll, std::fabs(wrap(g[k].roll - t[k].roll)));
  }
  return e;
}

// ------------------------------------------------------------ Hugin's project files

// The value of the word starting with `key` on a project line ("w6000").
std::optional<std::string> word(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string w;
  in >> w;  // the line's kind
  while (in >> w)
    if (w.rfind(key, 0) == 0) return w.substr(key.size());
  return std::nullopt;
}
std::optional<double> number(const std::string& line, const std::string& key) {
  const auto w = word(line, key);
  if (!w || w->empty() || (*w)[0] == '=') return std::nullopt;  // "v=0": linked to image 0's
  try {
    return std::stod(*w);
  } catch (...) {
    return std::nullopt;
  }
}

struct Project {
  std::vector<Mat3> cameras;  // camera to world
  std::vector<double> hfov;  // degrees; image 0's where linked
  double canvas_mp = 0, cropped_mp = 0;
  double canvas_w = 0, pano_hfov = 0;  // the canvas's width (pixels) and field of view (degrees)
  bool cylinder = false;
};
// Hugin's yaw, pitch and roll (degrees) turn the camera as ours do:
// positive yaw to the right, positive pitch up, roll about the view.
std::optional<Project> read_project(const fs::path& pto) {
  std::ifstream in(pto);
  if (!in) return std::nullopt;
  Project p;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("i ", 0) == 0) {
      const auto y = number(line, "y"), pi = number(line, "p"), r = number(line, "r");
      if (!y || !pi || !r) return std::nullopt;
      p.cameras.push_back(scene::turned_camera(*y, *pi, *r));
      const auto v = number(line, "v");
      p.hfov.push_back(v ? *v : (p.hfov.empty() ? NAN : p.hfov.front()));
    } else if (line.rfind("p ", 0) == 0) {
      const auto w = number(line, "w"), h = number(line, "h");
      if (w && h) p.canvas_mp = *w * *h / 1e6;
      p.canvas_w = w.value_or(0);
      p.pano_hfov = number(line, "v").value_or(0);
      p.cylinder = number(line, "f") == 1.0;
      if (const auto s = word(line, "S")) {
        double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        if (std::sscanf(s->c_str(), "%lf,%lf,%lf,%lf", &x0, &x1, &y0, &y1) == 4) p.cropped_mp = (x1 - x0) * (y1 - y0) / 1e6;
      }
    }
  }
  return p;
}

double focal_of_hfov(double hfov_degrees, double width) { return width / 2 / std::tan(hfov_degrees * kDeg / 2); }

// The megapixels of the box that the frames (w x h each) cover on Hugin's
// cylindrical canvas (lens distortion left out), NaN for another surface. Its
// automatic canvas keeps the horizon on the middle row and spans a whole
// number of degrees, so it pads one side and can cut the other; this box is
// what compares with our canvas, which is the frames' own box.
double hugin_content_mp(const Project& p, std::size_t w, std::size_t h) {
  if (!p.cylinder || !(p.canvas_w > 0) || !(p.pano_hfov > 0)) return NAN;
  const double per_radian = p.canvas_w / (p.pano_hfov * kDeg);
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (std::size_t k = 0; k < p.cameras.size(); ++k) {
    const Mat3& c = p.cameras[k];
    const double f = focal_of_hfov(p.hfov[k], static_cast<double>(w));
    for (const auto& q : stack::panorama::border(w, h, 64)) {
      const double u = q.x - (static_cast<double>(w) - 1) / 2, v = q.y - (static_cast<double>(h) - 1) / 2;
      const double dx = c[0] * u + c[1] * v + c[2] * f, dy = c[3] * u + c[4] * v + c[5] * f,
                   dz = c[6] * u + c[7] * v + c[8] * f;
      const double x = per_radian * std::atan2(dx, dz), y = per_radian * dy / std::hypot(dx, dz);
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  return (x1 - x0 + 1) * (y1 - y0 + 1) / 1e6;
}

// ------------------------------------------------------------ the chain

// Runs Hugin's chain on the views in `work`; the failure's text, or empty.
// `peak_mb`: the largest peak of resident memory of its steps.
std::string hugin_chain(const std::vector<fs::path>& views, const fs::path& work, double& peak_mb) {
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path log = work / "log.txt";
  const auto in = [&](const char* name) { return (work / name).string(); };
  // Each step under /usr/bin/time for its peak, its output to the log.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >>" + log.string() + " 2>&1"});
    const bench::Usage u = bench::child(args);
    peak_mb = std::max(peak_mb, u.peak_mb);
    return u.ok;
  };
  std::vector<std::string> gen{"pto_gen", "--fov=50", "-o", in("0.pto")};
  for (const auto& v : views) gen.push_back(v.string());
  const std::vector<std::vector<std::string>> steps{
      gen,
      {"cpfind", "--multirow", "-o", in("1.pto"), in("0.pto")},
      {"cpclean", "-o", in("2.pto"), in("1.pto")},
      {"autooptimiser", "-a", "-m", "-l", "-s", "-o", in("3.pto"), in("2.pto")},
      {"pano_modify", "--canvas=AUTO", "--crop=AUTO", "-o", in("4.pto"), in("3.pto")},
      {"nona", "-m", "TIFF_m", "-o", in("remap"), in("4.pto")},
  };
  for (const auto& step : steps)
    if (!run(step)) return step[0] + " failed (see " + log.string() + ")";
  std::vector<std::string> blend{"enblend", "-o", in("pano.tif")};
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().filename().string().rfind("remap", 0) == 0) blend.push_back(e.path().string());
  std::sort(blend.begin() + 3, blend.end());
  if (!run(blend)) return "enblend failed (see " + log.string() + ")";
  return {};
}

stack::FrameLoader from_files(const std::vector<fs::path>& files) {
  return [&files](std::size_t i) { return stack::load(std::nullopt, files[i]); };
}

// The errors of `got` (camera to world) and `focal` (full-resolution pixels)
// against the truth, as counters named after `who`.
void report_errors(benchmark::State& state, const std::string& who, const std::vector<Mat3>& got, double focal,
                   const std::vector<Mat3>& truth, double true_focal) {
  for (const bool aligned : {false, true}) {
    const Errors e = errors_of(got, focal, truth, true_focal, aligned);
    const std::string tail = aligned ? "_rel" : "";
    state.counters[who + "_yaw_deg" + tail] = e.yaw;
    state.counters[who + "_pitch_deg" + tail] = e.pitch;
    state.counters[who + "_roll_deg" + tail] = e.roll;
  }
  state.counters[who + "_focal_pct"] = errors_of(got, focal, truth, true_focal, false).focal;
}

// The horizon that our levelling gives the true cameras themselves, whose
// errors ("rule_...") are what a perfect solution shows with only its own
// yaw origin taken out: the true horizon cannot be told from the views.
void report_rule(benchmark::State& state, const std::vector<Mat3>& truth) {
  std::vector<Mat3> rotations;
  std::vector<std::size_t> members;
  for (std::size_t k = 0; k < truth.size(); ++k) {
    rotations.push_back(stack::geometry::transpose(truth[k]));
    members.push_back(k);
  }
  std::vector<Mat3> level;
  for (const Mat3& r : stack::panorama::levelled(rotations, members, truth.size() / 2))
    level.push_back(stack::geometry::transpose(r));
  const Errors e = errors_of(level, 1, truth, 1, false);
  state.counters["rule_yaw_deg"] = e.yaw;
  state.counters["rule_pitch_deg"] = e.pitch;
  state.counters["rule_roll_deg"] = e.roll;
}

// Our layout of the views and its errors against the truth ("ours_...").
void report_our_errors(benchmark::State& state, const std::vector<fs::path>& views, double canvas_mp,
                       const std::vector<Mat3>& truth, double true_focal) {
  auto layout = stack::panorama::lay_out(from_files(views), views.size(), false, stack::Projection::Auto, canvas_mp,
                                         [](std::string_view, std::size_t, std::size_t) {}, [] { return false; });
  if (!layout) return;
  if (const auto* t = std::get_if<stack::panorama::Turned>(&layout->cameras.model)) {
    std::vector<Mat3> ours;
    for (const Mat3& r : t->rotations) ours.push_back(stack::geometry::transpose(r));
    report_errors(state, "ours", ours, t->focal * std::ldexp(1.0, static_cast<int>(layout->frames[layout->members[0]].level)),
                  truth, true_focal);
  }
}

// Our panorama of the views at `canvas_mp`, written as the merge job writes
// it: the rows streamed into the TIFF as the bands finish them. `pixels`:
// the canvas's.
std::string our_panorama(const std::vector<fs::path>& views, double canvas_mp, const fs::path& out, double& pixels) {
  fs::remove(out);
  std::optional<stack::TiffStream> stream;
  const stack::panorama::RowSink sink = [&](stack::pyramid::Img rows, std::size_t,
                                            const stack::panorama::Stitched& head) -> lx_image::Result<void> {
    if (!stream) {
      auto made = stack::TiffStream::create(out, head.width, head.height, {std::nullopt, "Panorama", std::nullopt});
      if (!made) return std::unexpected(std::move(made.error()));
      stream.emplace(std::move(*made));
      pixels = static_cast<double>(head.width) * static_cast<double>(head.height);
    }
    return stream->rows(rows);
  };
  auto stitched = stack::panorama::stitch_rows(from_files(views), views.size(), false, stack::Settings{}, canvas_mp,
                                               [](std::string_view, std::size_t, std::size_t) {}, [] { return false; },
                                               sink);
  if (!stitched) return stitched.error().to_string();
  if (auto done = stream->finish(); !done) return done.error().to_string();
  return {};
}

void Panorama(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const double f = 0.75 * static_cast<double>(w);
  const std::vector<Mat3> cameras = panorama_cameras();
  const auto views = rendered("views" + std::to_string(w), cameras, w, h, 95);
  const fs::path work = bench_dir() / ("hugin" + std::to_string(w));
  // Our canvas limit is the merge job's with the default memory budget.
  const double mp = static_cast<double>(w) * static_cast<double>(h) / 1e6;
  const quillmere_lib::commands::MergePlan plan = quillmere_lib::commands::merge_plan(
      stack::merge::Mode::Panorama, mp, views.size(), mp * static_cast<double>(views.size()), kDefaultBudgetMb);

  std::vector<double> hugin_s, ours_s, ratio;
  double hugin_peak = 0, ours_peak = 0, ours_pixels = 0;
  std::optional<Project> project;
  for (auto _ : state) {
    std::string failure;
    hugin_s.push_back(bench::seconds_of([&] { failure = hugin_chain(views, work, hugin_peak); }));
    if (failure.empty()) project = read_project(work / "4.pto");
    if (failure.empty() && (!project || project->canvas_mp <= 0)) failure = "no canvas in Hugin's project";
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const bench::Usage mine = bench::in_process([&] {
      failure = our_panorama(views, plan.canvas_mp, bench_dir() / "ours.tif", ours_pixels);
      return failure.empty();
    });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    ours_s.push_back(mine.wall_s);
    ours_peak = std::max(ours_peak, mine.peak_mb);
    state.SetIterationTime(ours_s.back());
    ratio.push_back(ours_s.back() / hugin_s.back());
    std::fprintf(stderr, "Panorama/%zu/%zu iteration %zu: hugin %.1f s, ours %.1f s (%.1f MP, peak %.0f MB), load %.1f\n",
                 w, h, ours_s.size(), hugin_s.back(), ours_s.back(), ours_pixels / 1e6, mine.peak_mb,
                 bench::load_average());
  }

  // The poses, untimed: the chain's optimised project and our layout.
  const auto optimised = read_project(work / "3.pto");
  if (optimised && optimised->hfov.size() == views.size())
    report_errors(state, "hugin", optimised->cameras, focal_of_hfov(optimised->hfov[views.size() / 2], static_cast<double>(w)),
                  cameras, f);
  report_our_errors(state, views, plan.canvas_mp, cameras, f);
  report_rule(state, cameras);
  state.counters["canvas_mp"] = project->canvas_mp;
  state.counters["hugin_cropped_mp"] = project->cropped_mp;
  state.counters["hugin_content_mp"] = hugin_content_mp(*project, w, h);
  state.counters["ours_canvas_mp"] = ours_pixels / 1e6;
  state.counters["ours_limit_mp"] = plan.canvas_mp;
  state.counters["ours_peak_mb"] = ours_peak;
  state.counters["hugin_peak_mb"] = hugin_peak;
  state.counters["ours_median_s"] = bench::median(ours_s);
  state.counters["hugin_s"] = bench::median(hugin_s);
  state.counters["ratio"] = bench::median(ours_s) / bench::median(hugin_s);
}

BENCHMARK(Panorama)->Args({1200, 800})->Args({6000, 4000})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(5);

// PanoramaPoses/W/H/T: our layout alone on the same six views with the
// texture's finest detail T/10 pixels across (15: the Panorama views; 60: a
// coarse texture), its errors against the truth as in Panorama, without
// Hugin's chain: a quick look at the accuracy between full runs. The
// layout's wall and CPU time and the process's peak memory are only for
// the record; the target's ratio is Panorama's.
void PanoramaPoses(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const double texel = static_cast<double>(state.range(2)) / 10;
  const std::vector<Mat3> cameras = panorama_cameras();
  const std::string folder = "views" + std::to_string(w) + (state.range(2) == 15 ? "" : "_t" + std::to_string(state.range(2)));
  const auto views = rendered(folder, cameras, w, h, 95, texel);
  for (auto _ : state) {
    const bench::Usage u = bench::in_process([&] {
      report_our_errors(state, views, 1000, cameras, 0.75 * static_cast<double>(w));
      return true;
    });
    state.counters["layout_s"] = u.wall_s;
    state.counters["layout_cpu_s"] = u.cpu_s;
    state.counters["layout_peak_mb"] = u.peak_mb;
  }
  report_rule(state, cameras);
}

BENCHMARK(PanoramaPoses)
    ->Args({1200, 800, 15})
    ->Args({6000, 4000, 15})
    ->Args({6000, 4000, 60})
    ->Args({6000, 4000, 120})
    ->Args({3000, 2000, 60})
    ->Args({1200, 800, 30})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// ------------------------------------------------------------ spread

void Spread(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr double pitch[] = {2, -1.5, 3, 0, -2, 1}, roll[] = {1, -2, 0.5, 2, -1, 0};
  std::vector<Mat3> cameras;
  for (std::size_t k = 0; k < n; ++k) cameras.push_back(scene::turned_camera(18.0 * static_cast<double>(k), pitch[k % 6], roll[k % 6]));
  const auto previews = rendered("previews", cameras, 2560, 1707, 88);
  const fs::path work = bench_dir() / "cpfind";

  std::vector<double> theirs, ours;
  for (auto _ : state) {
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> gen{"pto_gen", "--fov=50", "-o", (work / "0.pto").string()};
    for (const auto& p : previews) gen.push_back(p.string());
    bool ok = false;
    theirs.push_back(bench::seconds_of([&] {
      ok = bench::run_tool(gen, "", (work / "gen.log").string()).empty() &&
           bench::run_tool({"cpfind", "--linearmatch", "-o", (work / "1.pto").string(), (work / "0.pto").string()}, "",
                           (work / "cpfind.log").string())
               .empty();
    }));
    if (!ok) {
      state.SkipWithError("pto_gen or cpfind failed (bash bench/hugin/yardstick.sh installs them)");
      return;
    }
    std::optional<double> spread;
    ours.push_back(bench::seconds_of([&] {
      std::vector<stack::pyramid::Img> frames;
      frames.reserve(previews.size());
      for (const auto& p : previews) {
        auto f = stack::load(std::nullopt, p);
        if (!f) return;
        frames.push_back(std::move(*f));
      }
      spread = stack::panorama::spread(frames);
    }));
    if (!spread) {
      state.SkipWithError("no spread");
      return;
    }
    state.SetIterationTime(ours.back());
    state.counters["spread"] = *spread;
  }
  state.counters["cpfind_s"] = bench::median(theirs);
  state.counters["ours_median_s"] = bench::median(ours);
  state.counters["ratio"] = bench::median(ours) / bench::median(theirs);
}

BENCHMARK(Spread)->Arg(20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

