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
#include "organize/exps.hpp"

namespace lx_core::organize {

namespace {

using detail::dot;
using detail::exps;

// Photographs per tile: their embeddings (64 KB at 512 floats) stay in a
// core's second-level cache while every anchor passes by once.
constexpr std::size_t kTile = OrganizeConfig::kScoreBatch;
// Marks a centroid or anchor of another length than the embedding: it
// takes no part, as a NaN product takes none.
constexpr double kNoPart = std::numeric_limits<double>::quiet_NaN();

// The dot products of four anchors with two photographs at once, each
// exactly as dot gives it (the same eight running sums per pair, in the
// same order). Four anchors stay in the nearest cache while a tile's
// photographs pass by in pairs, and each loaded vector serves two or four
// products, so the loop is bound by its arithmetic rather than by the
// second-level cache. An anchor's sums with both photographs are one
// vector of sixteen floats: one AVX-512 register, two AVX2 ones or four
// baseline ones. The version is chosen at load time; all perform the same
// operations on every lane (the project compiles without contraction).
constexpr std::size_t kAnchorsAtOnce = 4;
constexpr std::size_t kPhotosAtOnce = 2;

// ThreadSanitizer's runtime is not up yet when the loader runs the clones'
// resolvers, so its builds keep the baseline version alone.
#if defined(__SANITIZE_THREAD__)
#define LX_DOTS_CLONES
#else
#define LX_DOTS_CLONES [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#endif

using Pairs = std::array<std::array<double, kPhotosAtOnce>, kAnchorsAtOnce>;

LX_DOTS_CLONES Pairs dots_of(const std::array<const float*, kAnchorsAtOnce>& a,
                          const std::array<const float*, kPhotosAtOnce>& b, std::size_t n) noexcept {
  using Eight = float __attribute__((vector_size(32)));
  using Sixteen = float __attribute__((vector_size(64)));
  // lanes[q]: anchor q with photograph 0 (the first eight) and 1.
  std::array<Sixteen, kAnchorsAtOnce> lanes{};
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    Eight y0, y1;
    std::memcpy(&y0, b[0] + i, sizeof y0);
    std::memcpy(&y1, b[1] + i, sizeof y1);
    const Sixteen y = __builtin_shufflevector(y0, y1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (std::size_t q = 0; q < kAnchorsAtOnce; ++q) {
      Eight v;
      std::memcpy(&v, a[q] + i, sizeof v);
      const Sixteen x = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
      lanes[q] += x * y;
    }
  }
  Pairs out{};
  for (std::size_t q = 0; q < kAnchorsAtOnce; ++q)
    for (std::size_t p = 0; p < kPhotosAtOnce; ++p) {
      double s = 0.0;
      for (std::size_t k = 0; k < 8; ++k) s += lanes[q][p * 8 + k];
      for (std::size_t i = whole; i < n; ++i) s += static_cast<double>(a[q][i]) * static_cast<double>(b[p][i]);
      out[q][p] = s;
    }
  return out;
}

// The learned vectors of a configuration that photographs are compared
// with, in one list: the kinds' centroids first, then the anchors.
struct Learned {
  std::vector<std::span<const float>> vectors;
  std::size_t kinds = 0;

  explicit Learned(const OrganizeConfig& config) {
    if (config.kinds)
      for (const KindCluster& k : *config.kinds) vectors.emplace_back(k.centroid);
    kinds = vectors.size();
    if (config.offsets)
      for (const OffsetAnchor& a : *config.offsets) vectors.emplace_back(a.embedding);
  }
};

// The learned vectors of one embedding length, in their order.
struct OfLength {
  std::size_t length = 0;
  std::vector<std::size_t> vectors;  // their places in the list

  OfLength(const Learned& all, std::size_t n) : length(n) {
    for (std::size_t v = 0; v < all.vectors.size(); ++v)
      if (all.vectors[v].size() == n) vectors.push_back(v);
  }
  std::size_t whole_groups() const { return vectors.size() / kAnchorsAtOnce; }
};

double dot_or_no_part(std::span<const float> learned, std::span<const float> embedding) {
  return learned.size() == embedding.size() ? dot(learned, embedding) : kNoPart;
}

// The kind whose centroid has the highest product with the embedding:
// the first of equal kinds; a NaN product never wins. `product(k)` gives
// the product with kind k.
template <class Product>
const KindCluster* best_kind(const OrganizeConfig& config, const Product& product) {
  const KindCluster* best = nullptr;
  double best_dot = 0.0;
  for (std::size_t k = 0; config.kinds && k < config.kinds->size(); ++k) {
    const double d = product(k);
    if (!best || d > best_dot) {
      if (std::isnan(d)) continue;
      best = &(*config.kinds)[k];
      best_dot = d;
    }
  }
  return best;
}

// The anchor of offset 0 with weight 0.5 keeps a lone, faint likeness
// from moving a score far: offsets only build up with close anchors.
constexpr double kZeroOffsetWeight = 0.5;

// An anchor's weight for the clamped product d with an embedding.
inline double anchor_exponent(double d) { return (1.0 - std::clamp(d, -1.0, 1.0)) / -0.04; }

// The configuration for a photograph's kind and offset sums.
grade::ScoreConfig config_with(const OrganizeConfig& config, const KindCluster* kind, double weighted, double weights) {
  grade::ScoreConfig c = config.score;
  c.offset = 0.0f;
  if (kind) c = grade::with_weights(c, kind->weights);
  if (config.offsets) c.offset = static_cast<float>(weighted / weights);
  return c;
}

// The offset sums of a tile's photographs, anchor by anchor in their
// order, each photograph's sums taking exactly the steps they take for
// the photograph alone (in score_config_for). `dots[a * kTile + t]` is
// anchor a's product with photograph t (NaN where it takes no part).
// Going across the photographs keeps many sums in flight instead of one
// chain of additions, and works out the exponentials all at once.
LX_DOTS_CLONES void offset_sums(std::span<const OffsetAnchor> anchors, const double* dots, std::size_t tile,
                                double* weighted, double* weights) noexcept {
  for (std::size_t t = 0; t < tile; ++t) {
    weighted[t] = 0.0;
    weights[t] = kZeroOffsetWeight;
  }
  std::array<double, kTile> x{}, w{};
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    if (!std::isfinite(anchors[a].offset)) continue;
    const double offset = anchors[a].offset;
    const double* d = dots + a * kTile;
    for (std::size_t t = 0; t < tile; ++t) x[t] = anchor_exponent(d[t]);
    exps(std::span(x.data(), tile), w);
    for (std::size_t t = 0; t < tile; ++t) {
      const bool part = !std::isnan(d[t]);
      weighted[t] = part ? weighted[t] + w[t] * offset : weighted[t];
      weights[t] = part ? weights[t] + w[t] : weights[t];
    }
  }
}

}  // namespace

// The plain rule, one product at a time.
grade::ScoreConfig OrganizeConfig::score_config_for(std::span<const float> embedding) const {
  if (embedding.empty()) return config_with(*this, nullptr, 0.0, 1.0);
  const KindCluster* kind =
      best_kind(*this, [&](std::size_t k) { return dot_or_no_part((*kinds)[k].centroid, embedding); });
  double weighted = 0.0, weights = kZeroOffsetWeight;
  for (std::size_t a = 0; offsets && a < offsets->size(); ++a) {
    const OffsetAnchor& anchor = (*offsets)[a];
    const double d = dot_or_no_part(anchor.embedding, embedding);
    if (std::isnan(d) || !std::isfinite(anchor.offset)) continue;
    const double w = std::exp(anchor_exponent(d));
    weighted += w * anchor.offset;
    weights += w;
  }
  return config_with(*this, kind, weighted, weights);
}

void OrganizeConfig::score_configs_for(std::span<const std::span<const float>> embeddings,
                                       std::span<grade::ScoreConfig> out) const {
  const Learned learned(*this);
  const std::size_t count = learned.vectors.size();
  const std::span<const OffsetAnchor> anchors =
      offsets ? std::span<const OffsetAnchor>(*offsets) : std::span<const OffsetAnchor>();
  // dots[v * kTile + t]: learned vector v with photograph t of the tile.
  std::vector<double> dots(count * kTile);
  std::array<double, kTile> weighted{}, weights{};
  // Usually every learned vector has one length, which spares the
  // photographs of that length the search for vectors that take no part.
  const bool one_length = count > 0 && std::all_of(learned.vectors.begin(), learned.vectors.end(), [&](auto v) {
                            return v.size() == learned.vectors[0].size();
                          });
  std::vector<std::size_t> photos;  // of one length within a tile
  std::vector<OfLength> lengths;    // the learned vectors of each length met
  for (std::size_t first = 0; first < embeddings.size(); first += kTile) {
    const std::size_t tile = std::min(kTile, embeddings.size() - first);
    // Vectors of another length than a photograph take no part in it; the
    // rest meet the photographs of their length four vectors by two
    // photographs at a time, and what is left over one pair at a time.
    for (std::size_t t = 0; t < tile; ++t) {
      if (one_length && embeddings[first + t].size() == learned.vectors[0].size()) continue;
      for (std::size_t v = 0; v < count; ++v)
        if (learned.vectors[v].size() != embeddings[first + t].size()) dots[v * kTile + t] = kNoPart;
    }
    for (std::size_t t0 = 0; count > 0 && t0 < tile; ++t0) {
      const std::size_t n = embeddings[first + t0].size();
      // Each length once per tile: at its first photograph.
      bool seen = false;
      for (std::size_t t = 0; t < t0 && !seen; ++t) seen = embeddings[first + t].size() == n;
      if (seen) continue;
      photos.clear();
      for (std::size_t t = t0; t < tile; ++t)
        if (embeddings[first + t].size() == n) photos.push_back(t);
      auto found = std::find_if(lengths.begin(), lengths.end(), [n](const OfLength& p) { return p.length == n; });
      if (found == lengths.end()) found = lengths.emplace(lengths.end(), learned, n);
      const std::vector<std::size_t>& group = found->vectors;
      const std::size_t whole_vectors = found->whole_groups() * kAnchorsAtOnce;
      const std::size_t whole_photos = photos.size() - photos.size() % kPhotosAtOnce;
      for (std::size_t g = 0; g < whole_vectors; g += kAnchorsAtOnce) {
        std::array<const float*, kAnchorsAtOnce> some{};
        for (std::size_t q = 0; q < kAnchorsAtOnce; ++q) some[q] = learned.vectors[group[g + q]].data();
        for (std::size_t j = 0; j < whole_photos; j += kPhotosAtOnce) {
          std::array<const float*, kPhotosAtOnce> two{};
          for (std::size_t p = 0; p < kPhotosAtOnce; ++p) two[p] = embeddings[first + photos[j + p]].data();
          const Pairs d = dots_of(some, two, n);
          for (std::size_t p = 0; p < kPhotosAtOnce; ++p)
            for (std::size_t q = 0; q < kAnchorsAtOnce; ++q) dots[group[g + q] * kTile + photos[j + p]] = d[q][p];
        }
      }
      for (std::size_t j = 0; j < photos.size(); ++j)
        for (std::size_t i = j < whole_photos ? whole_vectors : 0; i < group.size(); ++i)
          dots[group[i] * kTile + photos[j]] = dot(learned.vectors[group[i]], embeddings[first + photos[j]]);
    }
    offset_sums(anchors, dots.data() + learned.kinds * kTile, tile, weighted.data(), weights.data());
    for (std::size_t t = 0; t < tile; ++t) {
      // An empty embedding takes neither kind nor offset.
      if (embeddings[first + t].empty()) {
        out[first + t] = config_with(*this, nullptr, 0.0, 1.0);
        continue;
      }
      const KindCluster* kind = best_kind(*this, [&](std::size_t k) { return dots[k * kTile + t]; });
      out[first + t] = config_with(*this, kind, weighted[t], weights[t]);
    }
  }
}

}  // namespace lx_core::organize
