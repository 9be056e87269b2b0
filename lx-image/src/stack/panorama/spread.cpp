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
  // Each frame is loaded, described and let go in turn: only the frames
  // under way on the pool's threads are held, never the whole set.
  std::vector<Described> d(n);
  std::vector<std::optional<Error>> failed(n);
  parallel::for_rows(static_cast<std::uint32_t>(n), parallel::kStripWork, [&](std::uint32_t i0, std::uint32_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      Img g;
      {
        Result<Img> frame = load(i);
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
  std::vector<std::optional<double>> steps;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const Described &a = d[k], &b = d[k + 1];
    std::vector<Correspondence> pairs;
    for (const auto& [i, j] : features::match_features(a.features, b.features))
      pairs.push_back({{a.features[i].x - a.cx, a.features[i].y - a.cy}, {b.features[j].x - b.cx, b.features[j].y - b.cy}});
    const auto fit = geometry::ransac_homography(pairs, 3.0);
    if (!fit || fit->second.size() < 15) {
      steps.emplace_back();
      continue;
    }
    const Homography& h = fit->first;
    steps.emplace_back(std::hypot(h[2] / h[8], h[5] / h[8]) / a.width);
  }
  return median_step(steps);
}

std::optional<double> spread(std::span<const Img> frames) {
  return spread(frames.size(), [&](std::size_t i) { return Result<Img>(frames[i]); }).value();
}

}  // namespace lx_image::stack::panorama
