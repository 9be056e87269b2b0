// How far each frame of a set steps along from the one before: see
// lx_image/stack/panorama.hpp.
#include <algorithm>
#include <cmath>

#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack.hpp"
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

Result<std::optional<double>> spread(std::size_t n, const FrameLoader& load, std::size_t pairs) {
  if (n < 2) return std::optional<double>();
  // Only neighbours are matched, so the frames go a window at a time: each
  // window's frames are loaded, described and let go on the pool's threads,
  // then its neighbouring pairs are matched side by side. What is held is
  // one window's points (some 100 KB a frame) and the frames under way,
  // never the whole set's: tens of thousands of photos would hold
  // gigabytes. The last frame of a window, first of the next one's pair
  // when the pairs follow on, is described once.
  constexpr std::size_t kWindow = 64;
  const std::vector<std::size_t> starts = evenly_spread(n - 1, pairs);  // pair p: frame p to frame p + 1
  std::vector<std::optional<double>> steps(starts.size());
  std::optional<std::pair<std::size_t, Described>> carried;
  for (std::size_t first = 0; first < starts.size();) {
    // The window's pairs: as many as keep its frames within kWindow.
    std::vector<std::size_t> frames;
    std::size_t last = first;
    for (; last < starts.size(); ++last) {
      const std::size_t p = starts[last];
      const std::size_t more = (frames.empty() || frames.back() != p ? 1 : 0) + 1;
      if (!frames.empty() && frames.size() + more > kWindow) break;
      if (frames.empty() || frames.back() != p) frames.push_back(p);
      frames.push_back(p + 1);
    }
    std::vector<Described> d(frames.size());
    std::vector<std::optional<Error>> failed(frames.size());
    parallel::for_rows(static_cast<std::uint32_t>(frames.size()), parallel::kStripWork, [&](std::uint32_t i0, std::uint32_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        if (carried && carried->first == frames[i]) continue;
        Img g;
        {
          Result<Img> frame = load(frames[i]);
          if (!frame) {
            failed[i] = std::move(frame.error());
            continue;
          }
          g = gray(*frame);
        }
        while (std::max(g.width, g.height) > kSpreadSide) g = pyramid::down(g);
        d[i].features = features::detect(g, 400);
        d[i].cx = (static_cast<double>(g.width) - 1) * 0.5;
        d[i].cy = (static_cast<double>(g.height) - 1) * 0.5;
        d[i].width = static_cast<double>(g.width);
      }
    });
    for (auto& f : failed)
      if (f) return std::unexpected(std::move(*f));
    if (carried && carried->first == frames.front()) d.front() = std::move(carried->second);
    const auto at = [&](std::size_t frame) -> const Described& {
      return d[static_cast<std::size_t>(std::lower_bound(frames.begin(), frames.end(), frame) - frames.begin())];
    };
    parallel::for_rows(static_cast<std::uint32_t>(last - first), parallel::kStripWork, [&](std::uint32_t i0, std::uint32_t i1) {
      for (std::size_t i = first + i0; i < first + i1; ++i) steps[i] = step(at(starts[i]), at(starts[i] + 1));
    });
    carried.emplace(frames.back(), std::move(d.back()));
    first = last;
  }
  return median_step(steps);
}

std::optional<double> spread(std::span<const Img> frames) {
  return spread(frames.size(), [&](std::size_t i) { return Result<Img>(frames[i]); }).value();
}

}  // namespace lx_image::stack::panorama
