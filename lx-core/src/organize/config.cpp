// The score configuration the organiser hands each photograph: the base
// configuration, with learned per-kind weights and learned offsets chosen
// by the photograph's embedding.
#include <algorithm>
#include <array>
#include <cmath>

#include "lx_core/organize.hpp"
#include "organize/dot.hpp"

namespace lx_core::organize {

using detail::dot;

grade::ScoreConfig OrganizeConfig::score_config_for(std::span<const float> embedding) const {
  grade::ScoreConfig c = score;
  c.offset = 0.0f;
  if (embedding.empty()) return c;

  if (kinds) {
    const KindCluster* best = nullptr;
    double best_dot = 0.0;
    for (const KindCluster& k : *kinds) {
      if (k.centroid.size() != embedding.size()) continue;
      const double d = dot(k.centroid, embedding);
      // The first of equal kinds wins; a NaN product never does.
      if (!best || d > best_dot) {
        if (std::isnan(d)) continue;
        best = &k;
        best_dot = d;
      }
    }
    if (best) c = grade::with_weights(c, best->weights);
  }

  if (offsets) {
    // The anchor of offset 0 with weight 0.5 keeps a lone, faint likeness
    // from moving a score far: offsets only build up with close anchors.
    double weighted = 0.0;
    double weights = 0.5;
    for (const OffsetAnchor& a : *offsets) {
      if (a.embedding.size() != embedding.size() || !std::isfinite(a.offset)) continue;
      double d = dot(a.embedding, embedding);
      if (std::isnan(d)) continue;
      d = std::clamp(d, -1.0, 1.0);
      const double w = std::exp((1.0 - d) / -0.04);
      weighted += w * a.offset;
      weights += w;
    }
    c.offset = static_cast<float>(weighted / weights);
  }
  return c;
}

}  // namespace lx_core::organize
