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

LX_DOTS_CLONES Pairs dots(const std::array<const float*, kAnchorsAtOnce>& a,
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

// The anchors of one embedding length, in their order.
struct OfLength {
  std::size_t length = 0;
  std::vector<std::size_t> anchors;  // their places in the configuration's list

  OfLength(std::span<const OffsetAnchor> all, std::size_t n) : length(n) {
    for (std::size_t a = 0; a < all.size(); ++a)
      if (all[a].embedding.size() == n) anchors.push_back(a);
  }
  std::size_t whole_groups() const { return anchors.size() / kAnchorsAtOnce; }
};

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
  // Usually every anchor has one length, which spares the photographs of
  // that length the search for anchors that take no part.
  const bool one_length =
      anchor_count > 0 && std::all_of(offsets->begin(), offsets->end(), [&](const OffsetAnchor& a) {
        return a.embedding.size() == (*offsets)[0].embedding.size();
      });
  std::vector<std::size_t> photos;  // of one length within a tile
  std::vector<OfLength> lengths;    // the anchors of each length met
  for (std::size_t first = 0; first < embeddings.size(); first += kTile) {
    const std::size_t tile = std::min(kTile, embeddings.size() - first);
    for (std::size_t k = 0; k < kind_count; ++k)
      for (std::size_t t = 0; t < tile; ++t)
        kind_dots[t * kind_count + k] = dot_or_no_part((*kinds)[k].centroid, embeddings[first + t]);
    // Anchors of another length than a photograph take no part in it; the
    // rest meet the photographs of their length four anchors by two
    // photographs at a time, and what is left over one pair at a time.
    for (std::size_t t = 0; t < tile; ++t) {
      if (one_length && embeddings[first + t].size() == (*offsets)[0].embedding.size()) continue;
      for (std::size_t a = 0; a < anchor_count; ++a)
        if ((*offsets)[a].embedding.size() != embeddings[first + t].size())
          anchor_dots[t * anchor_count + a] = kNoPart;
    }
    // Without learned anchors (none learned: no list at all) there is nothing to meet.
    for (std::size_t t0 = 0; anchor_count > 0 && t0 < tile; ++t0) {
      const std::size_t n = embeddings[first + t0].size();
      // Each length once per tile: at its first photograph.
      bool seen = false;
      for (std::size_t t = 0; t < t0 && !seen; ++t) seen = embeddings[first + t].size() == n;
      if (seen) continue;
      photos.clear();
      for (std::size_t t = t0; t < tile; ++t)
        if (embeddings[first + t].size() == n) photos.push_back(t);
      auto found = std::find_if(lengths.begin(), lengths.end(), [n](const OfLength& p) { return p.length == n; });
      if (found == lengths.end()) found = lengths.emplace(lengths.end(), *offsets, n);
      const OfLength& group = *found;
      const std::vector<std::size_t>& anchors = group.anchors;
      const std::size_t whole_anchors = group.whole_groups() * kAnchorsAtOnce;
      const std::size_t whole_photos = photos.size() - photos.size() % kPhotosAtOnce;
      for (std::size_t g = 0; g < group.whole_groups(); ++g) {
        std::array<const float*, kAnchorsAtOnce> some{};
        for (std::size_t q = 0; q < kAnchorsAtOnce; ++q)
          some[q] = (*offsets)[anchors[g * kAnchorsAtOnce + q]].embedding.data();
        for (std::size_t j = 0; j < whole_photos; j += kPhotosAtOnce) {
          std::array<const float*, kPhotosAtOnce> two{};
          for (std::size_t p = 0; p < kPhotosAtOnce; ++p) two[p] = embeddings[first + photos[j + p]].data();
          const Pairs d = dots(some, two, n);
          for (std::size_t p = 0; p < kPhotosAtOnce; ++p)
            for (std::size_t q = 0; q < kAnchorsAtOnce; ++q)
              anchor_dots[photos[j + p] * anchor_count + anchors[g * kAnchorsAtOnce + q]] = d[q][p];
        }
      }
      for (std::size_t j = 0; j < photos.size(); ++j)
        for (std::size_t i = j < whole_photos ? whole_anchors : 0; i < anchors.size(); ++i)
          anchor_dots[photos[j] * anchor_count + anchors[i]] =
              dot((*offsets)[anchors[i]].embedding, embeddings[first + photos[j]]);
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
