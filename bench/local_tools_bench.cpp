// The hand tools that cost the most, on 16 threads, medians of 5 runs:
//  - remove spots of 2, 5 and 10 % of the frame's short side across (a
//    one-point dab whose diameter is that share) at the viewer's 2560 x 1707
//    and at 24 megapixels (6000 x 4000): filled without a guide, led by a
//    guide answering at detail 4 (a stand-in for the learned one, which
//    costs nothing here, so only the patch search is timed), and taken from
//    the fill cache;
//  - the lens blur at amounts 25, 50 and 100 on 24 megapixels, whose cost
//    is meant to stay flat in the amount (amount 100 within 1.5 x amount 25);
//  - the refinement of a 512 x 512 model mask to a 24-megapixel photograph,
//    with the grey and with the colour guide;
//  - the portrait operator with all ten dials set, at 2560 x 1707.
// The memory speed the whole-frame passes are read against is the plain
// frame copy of the look benchmark:
//   build/release/bench/quillmere_bench --benchmark_filter='Local|LookFrameMemcpy'

#include <algorithm>
#include <cmath>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/model/dials.hpp"
#include "lx_image/depth.hpp"
#include "lx_image/inpaint.hpp"
#include "lx_image/mask.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/portrait.hpp"
#include "lx_image/retouch.hpp"
#include "scene.hpp"

namespace {

using namespace lx_image;

constexpr unsigned kThreads = 16;

const RgbImage& frame_of(std::uint32_t w, std::uint32_t h) { return bench::kept_scene(w, h, 27); }

template <class Op>
void on_copies(benchmark::State& state, std::uint32_t w, std::uint32_t h, Op op) {
  bench::time_on_copies(state, frame_of(w, h), kThreads, op);
}

// A learned first fill stand-in: every hole pixel the mean of the known
// ones, answered as soft as a quarter-size picture.
class SoftGuide final : public inpaint::Guide {
 public:
  std::expected<Guess, std::string> guess(const std::vector<float>& window, std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& hole) override {
    const std::size_t n = std::size_t{width} * height;
    double sum[3] = {};
    std::size_t known = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (hole[i] == 0) {
        for (int c = 0; c < 3; ++c) sum[c] += window[i * 3 + c];
        ++known;
      }
    Guess g{window, 4.0f};
    for (std::size_t i = 0; i < n; ++i)
      if (hole[i] != 0)
        for (int c = 0; c < 3; ++c) g.rgb[i * 3 + c] = static_cast<float>(sum[c] / static_cast<double>(std::max<std::size_t>(known, 1)));
    return g;
  }
};

enum class Fill : int { Unguided = 0, Guided = 1, CacheHit = 2 };

// Arguments: width, height, spot diameter in % of the short side, Fill.
void LocalRemoveSpot(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const float share = static_cast<float>(state.range(2)) / 100.0f;
  const auto how = static_cast<Fill>(state.range(3));
  lx_core::model::Spot spot;
  spot.id = 1;
  spot.kind = lx_core::model::RetouchKind::Remove;
  spot.points = {{0.43f, 0.57f}};
  spot.radius = share / 2.0f;
  spot.feather = 0.3f;
  spot.opacity = 1.0f;
  const std::vector<lx_core::model::Spot> spots{spot};
  SoftGuide guide;
  retouch::GuideSetting guided;
  if (how == Fill::Guided) guided = std::make_pair(static_cast<inpaint::Guide*>(&guide), 0.0f);
  std::optional<retouch::FillsKey> cache;
  if (how == Fill::CacheHit) {
    cache = retouch::FillsKey{std::make_shared<retouch::SharedFills>(), 7};
    RgbImage warm = frame_of(w, h);
    parallel::with_threads(kThreads, [&] { retouch::apply_cached(warm, spots, cache, guided); });
  }
  on_copies(state, w, h, [&](RgbImage& f) { retouch::apply_cached(f, spots, cache, guided); });
  static constexpr const char* kLabels[] = {"unguided", "guide at detail 4", "cache hit"};
  state.SetLabel(kLabels[state.range(3)]);
}

// A depth map whose nearness grows down the frame: the top (the far
// background) blurs most, the bottom third stays in front of the focus.
const Mask& depth_of(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, Mask> maps;
  auto& m = maps[{w, h}];
  if (m.empty()) {
    m = Mask(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      std::memset(m.row(y), static_cast<int>(255 * y / std::max(h - 1, 1u)), w);
  }
  return m;
}

// Arguments: width, height, amount.
void LocalLensBlur(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const Mask& depth = depth_of(w, h);
  const auto amount = static_cast<float>(state.range(2));
  on_copies(state, w, h, [&](RgbImage& f) { depth::lens_blur(f, depth, 0.65f, amount); });
}

// A coarse model mask: a 512 x 512 grid holding a blob off centre.
std::vector<std::uint8_t> model_mask() {
  std::vector<std::uint8_t> m(512 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      const float dx = (x - 230.0f) / 150.0f, dy = (y - 280.0f) / 190.0f;
      m[static_cast<std::size_t>(y) * 512 + x] = dx * dx + dy * dy < 1.0f ? 255 : 0;
    }
  return m;
}

// Arguments: width, height, colour guide (0 or 1).
void LocalRefineMask(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const RgbImage& photo = frame_of(w, h);
  const std::vector<std::uint8_t> coarse = model_mask();
  const bool colour = state.range(2) != 0;
  for (auto _ : state) {
    Mask out;
    parallel::with_threads(kThreads, [&] { out = mask::refine_by(coarse, 512, 512, photo, colour); });
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetLabel(colour ? "colour guide" : "grey guide");
}

// A soft ellipse of coverage over the frame (fractions of its size).
Mask ellipse(std::uint32_t w, std::uint32_t h, float cx, float cy, float rx, float ry) {
  Mask m(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float dx = (static_cast<float>(x) / w - cx) / rx, dy = (static_cast<float>(y) / h - cy) / ry;
      const float d = std::sqrt(dx * dx + dy * dy);
      m.row(y)[x] = static_cast<std::uint8_t>(255.0f * std::clamp((1.0f - d) * 4.0f, 0.0f, 1.0f));
    }
  return m;
}

// Arguments: width, height.
void LocalPortraitAllDials(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  lx_core::model::Portrait p;
  p.skin_smooth = 60.0f;
  p.skin_even = 50.0f;
  p.skin_light = 30.0f;
  p.feature_detail = 40.0f;
  p.faces_smooth = 50.0f;
  p.faces_even = 40.0f;
  p.faces_light = -20.0f;
  p.faces_detail = 50.0f;
  p.faces_eyes = 60.0f;
  p.faces_blemish = 70.0f;
  const Mask subject = ellipse(w, h, 0.5f, 0.55f, 0.3f, 0.45f);
  const Mask face = ellipse(w, h, 0.5f, 0.3f, 0.1f, 0.16f);
  const Mask eyes = ellipse(w, h, 0.5f, 0.26f, 0.08f, 0.02f);
  on_copies(state, w, h, [&](RgbImage& f) { portrait::apply(f, p, {}, &subject, &face, &eyes); });
}

void medians(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

void spots(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{2560, 1707}, std::pair{6000, 4000}})
    for (int fill : {0, 1, 2})
      for (int share : {2, 5, 10}) b->Args({w, h, share, fill});
  medians(b);
}

BENCHMARK(LocalRemoveSpot)->Apply(spots);
BENCHMARK(LocalLensBlur)->Args({6000, 4000, 25})->Args({6000, 4000, 50})->Args({6000, 4000, 100})->Apply(medians);
BENCHMARK(LocalRefineMask)->Args({6000, 4000, 0})->Args({6000, 4000, 1})->Apply(medians);
BENCHMARK(LocalPortraitAllDials)->Args({2560, 1707})->Apply(medians);

}  // namespace
