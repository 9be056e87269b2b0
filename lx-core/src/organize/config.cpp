// The score configuration the organiser hands each photograph: the base
// configuration, with learned per-kind weights and learned offsets chosen
// by the photograph's embedding.
//
// With learned offsets every photograph is compared with up to 500 anchors
// of 512 floats: 1 MB of anchors per photograph, which does not stay in a
// core's cache. The batch form therefore takes photographs in tiles and
// reads each anchor once per tile, comparing it with every photograph of
// the tile while it is at hand. Each photograph's dot products and sums are
// the same operations in the same order as for the photograph alone, so
// the batch gives exactly what score_config_for gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lx_core/organize.hpp"
#include "organize/dot.hpp"

namespace lx_core::organize {

namespace {

using detail::dot;

// Photographs per tile: their embeddings (64 KB at 512 floats) stay in a
// core's second-level cache while every anchor passes by once.
constexpr std::size_t kTile = 32;
// Marks a centroid or anchor of another length than the embedding: it
// takes no part, as a NaN product takes none.
constexpr double kNoPart = std::numeric_limits<double>::quiet_NaN();

// dot(a, b[t]) for eight vectors at once, each exactly as dot gives it (the
// same eight running sums per vector, in the same order): `a` is read once
// for all eight, and the 64 sums are independent, so the processor overlaps
// their additions instead of waiting on one chain. The eight sums of a
// vector are one vector of eight floats, which the compiler maps to one
// AVX2 register or two baseline ones; the version is chosen at load time,
// and both perform the same operations on every lane. Every b[t] must be
// at least as long as `a`.
constexpr std::size_t kAtOnce = 8;

// ThreadSanitizer's runtime is not up yet when the loader runs the clones'
// resolvers, so its builds keep the baseline version alone.
#if defined(__SANITIZE_THREAD__)
#define LX_DOTS_CLONES
#else
#define LX_DOTS_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

LX_DOTS_CLONES std::array<double, kAtOnce> dots(
    std::span<const float> a, const std::array<const float*, kAtOnce>& b) noexcept {
  using Octet = float __attribute__((vector_size(32)));
  std::array<Octet, kAtOnce> lanes{};
  const std::size_t n = a.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    Octet x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    for (std::size_t t = 0; t < kAtOnce; ++t) {
      std::memcpy(&y, b[t] + i, sizeof y);
      lanes[t] += x * y;
    }
  }
  std::array<double, kAtOnce> out{};
  for (std::size_t t = 0; t < kAtOnce; ++t) {
    double s = 0.0;
    for (std::size_t k = 0; k < 8; ++k) s += lanes[t][k];
    for (std::size_t i = whole; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[t][i]);
    out[t] = s;
  }
  return out;
}

double dot_or_no_part(std::span<const float> learned, std::span<const float> embedding) {
  return learned.size() == embedding.size() ? dot(learned, embedding) : kNoPart;
}

// The rule of score_config_for, given the embedding's dot product with
// every kind's centroid and every anchor (kNoPart where one takes no part).
grade::ScoreConfig config_from_dots(const OrganizeConfig& config, std::span<const double> kind_dots,
                                    std::span<const double> anchor_dots) {
  grade::ScoreConfig c = config.score;
  c.offset = 0.0f;
  if (config.kinds) {
    const KindCluster* best = nullptr;
    double best_dot = 0.0;
    for (std::size_t k = 0; k < config.kinds->size(); ++k) {
      const double d = kind_dots[k];
      // The first of equal kinds wins; a NaN product never does.
      if (!best || d > best_dot) {
        if (std::isnan(d)) continue;
        best = &(*config.kinds)[k];
        best_dot = d;
      }
    }
    if (best) c = grade::with_weights(c, best->weights);
  }
  if (config.offsets) {
    // The anchor of offset 0 with weight 0.5 keeps a lone, faint likeness
    // from moving a score far: offsets only build up with close anchors.
    double weighted = 0.0;
    double weights = 0.5;
    for (std::size_t a = 0; a < config.offsets->size(); ++a) {
      const OffsetAnchor& anchor = (*config.offsets)[a];
      double d = anchor_dots[a];
      if (std::isnan(d) || !std::isfinite(anchor.offset)) continue;
      d = std::clamp(d, -1.0, 1.0);
      const double w = std::exp((1.0 - d) / -0.04);
      weighted += w * anchor.offset;
      weights += w;
    }
    c.offset = static_cast<float>(weighted / weights);
  }
  return c;
}

}  // namespace

grade::ScoreConfig OrganizeConfig::score_config_for(std::span<const float> embedding) const {
  grade::ScoreConfig c;
  score_configs_for(std::span(&embedding, 1), std::span(&c, 1));
  return c;
}

void OrganizeConfig::score_configs_for(std::span<const std::span<const float>> embeddings,
                                       std::span<grade::ScoreConfig> out) const {
  const std::size_t kind_count = kinds ? kinds->size() : 0;
  const std::size_t anchor_count = offsets ? offsets->size() : 0;
  // dots[t * n + i]: photograph t of the tile with centroid or anchor i.
  std::vector<double> kind_dots(kTile * kind_count), anchor_dots(kTile * anchor_count);
  for (std::size_t first = 0; first < embeddings.size(); first += kTile) {
    const std::size_t tile = std::min(kTile, embeddings.size() - first);
    for (std::size_t k = 0; k < kind_count; ++k)
      for (std::size_t t = 0; t < tile; ++t)
        kind_dots[t * kind_count + k] = dot_or_no_part((*kinds)[k].centroid, embeddings[first + t]);
    for (std::size_t a = 0; a < anchor_count; ++a) {
      const std::span<const float> anchor = (*offsets)[a].embedding;
      std::size_t t = 0;
      // kAtOnce photographs of the anchor's length at a time; the rest of
      // the tile one by one.
      while (t < tile) {
        std::array<const float*, kAtOnce> some{};
        std::array<std::size_t, kAtOnce> at{};
        std::size_t m = 0;
        for (; t < tile && m < kAtOnce; ++t) {
          if (embeddings[first + t].size() != anchor.size()) {
            anchor_dots[t * anchor_count + a] = kNoPart;
            continue;
          }
          some[m] = embeddings[first + t].data();
          at[m++] = t;
        }
        if (m == kAtOnce) {
          const std::array<double, kAtOnce> d = dots(anchor, some);
          for (std::size_t j = 0; j < kAtOnce; ++j) anchor_dots[at[j] * anchor_count + a] = d[j];
        } else {
          for (std::size_t j = 0; j < m; ++j)
            anchor_dots[at[j] * anchor_count + a] = dot(anchor, std::span(some[j], anchor.size()));
        }
      }
    }
    for (std::size_t t = 0; t < tile; ++t) {
      if (embeddings[first + t].empty()) {
        // An empty embedding takes neither kind nor offset.
        out[first + t] = score;
        out[first + t].offset = 0.0f;
        continue;
      }
      out[first + t] = config_from_dots(*this, std::span(kind_dots).subspan(t * kind_count, kind_count),
                                        std::span(anchor_dots).subspan(t * anchor_count, anchor_count));
    }
  }
}

}  // namespace lx_core::organize
