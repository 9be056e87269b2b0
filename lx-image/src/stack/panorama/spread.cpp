// How far each frame of a set steps along from the one before: see
// lx_image/stack/panorama.hpp.
#include <algorithm>
#include <cmath>

#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/panorama.hpp"

namespace lx_image::stack::panorama {

namespace {

struct Described {
  std::vector<features::Feature> features;
  double cx = 0, cy = 0, width = 0;
};

// The step from a to b as a fraction of a's width, or nothing when they
// do not match.
std::optional<double> step(const Described& a, const Described& b) {
  std::vector<Correspondence> pairs;
  for (const auto& [i, j] : features::match_features(a.features, b.features))
    pairs.push_back({{a.features[i].x - a.cx, a.features[i].y - a.cy}, {b.features[j].x - b.cx, b.features[j].y - b.cy}});
  const auto fit = geometry::ransac_homography(pairs, 3.0);
  if (!fit || fit->second.size() < 15) return std::nullopt;
  const Homography& h = fit->first;
  return std::hypot(h[2] / h[8], h[5] / h[8]) / a.width;
}

}  // namespace

std::optional<double> median_step(std::span<const std::optional<double>> steps) {
  if (std::none_of(steps.begin(), steps.end(), [](const auto& s) { return s.has_value(); })) return std::nullopt;
  std::vector<double> all;
  for (const auto& s : steps) all.push_back(s.value_or(1.0));
  std::sort(all.begin(), all.end(), [](double a, double b) { return num::total_key(a) < num::total_key(b); });
  return all[all.size() / 2];
}

Result<std::optional<double>> spread(std::size_t n, const FrameLoader& load) {
  if (n < 2) return std::optional<double>();
  // Only neighbours are matched, so the frames go a window at a time: each
  // window's frames are loaded, described and let go on the pool's threads,
  // then its neighbouring pairs (the first with the last frame of the window
  // before) are matched side by side. What is held is one window's points
  // (some 100 KB a frame) and the frames under way, never the whole set's:
  // tens of thousands of photos would hold gigabytes.
  constexpr std::size_t kWindow = 64;
  std::vector<std::optional<double>> steps(n - 1);
  Described last;
  for (std::size_t first = 0; first < n; first += kWindow) {
    const std::size_t m = std::min(kWindow, n - first);
    std::vector<Described> d(m);
    std::vector<std::optional<Error>> failed(m);
    parallel::for_rows(static_cast<std::uint32_t>(m), parallel::kStripWork, [&](std::uint32_t i0, std::uint32_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        Img g;
        {
          Result<Img> frame = load(first + i);
          if (!frame) {
            failed[i] = std::move(frame.error());
            continue;
          }
          g = gray(*frame);
        }
        while (std::max(g.width, g.height) > 800) g = pyramid::down(g);
        d[i].features = features::detect(g, 400);
        d[i].cx = (static_cast<double>(g.width) - 1) * 0.5;
        d[i].cy = (static_cast<double>(g.height) - 1) * 0.5;
        d[i].width = static_cast<double>(g.width);
      }
    });
    for (auto& f : failed)
      if (f) return std::unexpected(std::move(*f));
    // Pair i of the window: frame first + i - 1 to frame first + i.
    parallel::for_rows(static_cast<std::uint32_t>(m), parallel::kStripWork, [&](std::uint32_t i0, std::uint32_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        if (first + i == 0) continue;
        steps[first + i - 1] = step(i == 0 ? last : d[i - 1], d[i]);
      }
    });
    last = std::move(d[m - 1]);
  }
  return median_step(steps);
}

std::optional<double> spread(std::span<const Img> frames) {
  return spread(frames.size(), [&](std::size_t i) { return Result<Img>(frames[i]); }).value();
}

}  // namespace lx_image::stack::panorama
