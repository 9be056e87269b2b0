// The album slice: greedy picks trading score against variety.
//
// Each round updates, for every candidate, its cosine to the closest pick
// so far (one dot product with the newest pick), so n picks over m
// candidates cost O(n · m · d). The update runs in parallel; each task
// writes its own candidates' slots, so any thread count gives the same picks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "lx_core/slice.hpp"
#include "organize/dot.hpp"

namespace lx_core::slice {

namespace {

constexpr std::size_t kGrain = 512;

}  // namespace

std::vector<std::int64_t> album_slice(std::span<const SliceItem> candidates, std::size_t n, float lambda) {
  std::vector<std::int64_t> picks;
  const std::size_t m = candidates.size();
  if (m == 0 || n == 0) return picks;
  n = std::min(n, m);
  const float l = std::isnan(lambda) ? 0.0f : std::clamp(lambda, 0.0f, 1.0f);

  // Scores scaled to 0..1 over the candidates; a score that is not a number
  // counts as the lowest.
  float lo = INFINITY, hi = -INFINITY;
  for (const SliceItem& c : candidates) {
    if (std::isfinite(c.score)) {
      lo = std::min(lo, c.score);
      hi = std::max(hi, c.score);
    }
  }
  std::vector<float> scaled(m, 0.0f), inv_norm(m, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    const float s = candidates[i].score;
    if (!std::isfinite(s)) continue;
    scaled[i] = hi > lo ? (s - lo) / (hi - lo) : 1.0f;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      double s = 0.0;
      for (float x : candidates[i].embedding) s += static_cast<double>(x) * x;
      inv_norm[i] = s > 0.0 && std::isfinite(s) ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
    }
  });

  // closest[i]: cosine to the nearest pick (−1 before any pick: novelty 1,
  // clamped below); picks counted per scene, the scenes numbered densely
  // in first-seen order so each round looks them up in a plain array.
  std::vector<float> closest(m, -1.0f);
  std::vector<std::uint8_t> taken(m, 0);
  std::vector<std::uint32_t> scene_of(m);
  {
    std::unordered_map<std::uint32_t, std::uint32_t> dense;
    for (std::size_t i = 0; i < m; ++i)
      scene_of[i] = dense.emplace(candidates[i].scene, static_cast<std::uint32_t>(dense.size())).first->second;
  }
  std::vector<std::size_t> scene_picks(m, 0);
  auto picks_in = [&](std::size_t i) { return scene_picks[scene_of[i]]; };
  for (std::size_t round = 0; round < n; ++round) {
    // Scenes count against a candidate only beyond the least-picked scene
    // that still has candidates, so one scene alone costs nothing.
    std::size_t fewest = SIZE_MAX;
    for (std::size_t i = 0; i < m; ++i) {
      if (!taken[i]) fewest = std::min(fewest, picks_in(i));
    }
    std::size_t best = m;
    float best_value = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
      if (taken[i]) continue;
      const float novelty = std::clamp(1.0f - closest[i], 0.0f, 1.0f) /
                            static_cast<float>(1 + picks_in(i) - fewest);
      const float value = (1.0f - l) * scaled[i] + l * novelty;
      if (best == m || value > best_value || (value == best_value && scaled[i] > scaled[best])) {
        best = i;
        best_value = value;
      }
    }
    taken[best] = 1;
    picks.push_back(candidates[best].photo_id);
    ++scene_picks[scene_of[best]];
    if (round + 1 == n) break;
    const SliceItem& pick = candidates[best];
    const float pick_inv = inv_norm[best];
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        if (taken[i]) continue;
        const auto& e = candidates[i].embedding;
        float cos = 0.0f;
        if (e.size() == pick.embedding.size()) {
          cos = static_cast<float>(organize::detail::dot(e, pick.embedding)) * inv_norm[i] * pick_inv;
          if (!std::isfinite(cos)) cos = 0.0f;
        }
        closest[i] = std::max(closest[i], cos);
      }
    });
  }
  return picks;
}

}  // namespace lx_core::slice
