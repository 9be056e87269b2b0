// The score configuration the organiser hands each photograph: the base
// configuration, with learned per-kind weights and learned offsets chosen
// by the photograph's embedding.
//
// With learned offsets every photograph is compared with up to 500 anchors
// of 512 floats: 1 MB of anchors per photograph, which does not stay in a
// core's cache. The batch form therefore takes photographs in tiles and
// reads each anchor once per tile, comparing it with every photograph of
// the tile while it is at hand. The anchors go by in groups of eight in
// their order, and each group's products are added to the photographs'
// offset sums as soon as they are known, so no tile's products need to be
// kept. Each photograph's dot products and sums are the same operations in
// the same order as for the photograph alone, so the batch gives exactly
// what score_config_for gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "lx_core/organize.hpp"
#include "lx_core/simd_targets.hpp"
#include "organize/dot.hpp"
#include "organize/exps.hpp"

#if LX_SIMD_CLONES
// g++ 12's AVX-512 shuffles start from an undefined register, which its
// own header then reports as used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define LX_DOTS_LAID_OUT 1
#endif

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
// vector of sixteen floats: two AVX2 registers or four baseline ones. The
// version is chosen at load time; all perform the same operations on every
// lane (the project compiles without contraction). Processors with AVX-512
// take the laid-out products below instead.
constexpr std::size_t kAnchorsAtOnce = 4;
constexpr std::size_t kPhotosAtOnce = 2;

using Pairs = std::array<std::array<double, kPhotosAtOnce>, kAnchorsAtOnce>;

LX_CLONES(LX_V4_TARGET, LX_AVX2_TARGET)
Pairs dots_of(const std::array<const float*, kAnchorsAtOnce>& a, const std::array<const float*, kPhotosAtOnce>& b,
              std::size_t n) noexcept {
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

// On AVX-512 the learned vectors of one length are laid out in groups of
// eight, run by run: for each run of eight elements, the eight vectors'
// runs side by side (`laid[i / 8 * 64 + q * 8 + i % 8]` is element i of
// vector q of the group), so one register holds a run of two vectors. A
// tile's photographs of that length are laid out doubled, each run twice
// over, so one register holds a run of one photograph for both. Each
// register of two vectors meets up to six photographs: 24 registers of
// running sums, each lane's products added in dot's order, with ten loads
// for 24 multiplies and no shuffle beside them (a broadcast would take the
// multiplier's port). The sums of a group go to doubles sixteen at a time
// after a transpose, and are added in dot's order.
constexpr std::size_t kLaid = 8;        // vectors per group
constexpr std::size_t kMostPhotos = 6;  // photographs per pass

#if defined(LX_DOTS_LAID_OUT)

// Whether this processor runs the laid-out products (checked once).
bool dots_laid_out() noexcept { return lx_core::simd::has_v4(); }

// The products of one group of eight laid-out vectors of length n with P
// (even) doubled photographs: out[q * stride + p] is vector q's product
// with photo p of the pass, exactly as dot gives it. `tails[q]` is vector
// q itself and `photos[p]` photo p, for their last n % 8 elements (`tails`
// null past the group's vectors, whose places are zeros).
template <std::size_t P>
LX_LANES_V4 void group_dots(const float* laid, const std::array<const float*, kLaid>& tails,
                            const float* const* doubled, const float* const* photos, std::size_t n, std::size_t stride,
                            double* out) noexcept {
  constexpr std::size_t kTwos = kLaid / 2;  // registers of two vectors
  // lanes[r][p]: vectors 2r (the first eight lanes) and 2r + 1 with photo p.
  __m512 lanes[kTwos][P];
  for (auto& l : lanes)
    for (auto& v : l) v = _mm512_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const float* run = laid + i * kLaid;
    __m512 x[kTwos];
    for (std::size_t r = 0; r < kTwos; ++r) x[r] = _mm512_loadu_ps(run + r * 16);
    for (std::size_t p = 0; p < P; ++p) {
      const __m512 y = _mm512_loadu_ps(doubled[p] + 2 * i);
      for (std::size_t r = 0; r < kTwos; ++r) lanes[r][p] = _mm512_add_ps(lanes[r][p], _mm512_mul_ps(x[r], y));
    }
  }
  for (std::size_t h = 0; h < P / 2; ++h) {
    // Row e of rows[e] holds lane k of (vector 2 (e % 4), photo 2h + e / 4)
    // at k and of (vector 2 (e % 4) + 1, the same photo) at 8 + k. Within
    // each 128-bit quarter, u[e] holds element e of rows 0-3 and u[4 + e]
    // that of rows 4-7.
    const __m512* rows[8] = {&lanes[0][2 * h],     &lanes[1][2 * h],     &lanes[2][2 * h],     &lanes[3][2 * h],
                             &lanes[0][2 * h + 1], &lanes[1][2 * h + 1], &lanes[2][2 * h + 1], &lanes[3][2 * h + 1]};
    __m512 u[8];
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t r = half * 4;
      const __m512 t0 = _mm512_unpacklo_ps(*rows[r], *rows[r + 1]);
      const __m512 t1 = _mm512_unpackhi_ps(*rows[r], *rows[r + 1]);
      const __m512 t2 = _mm512_unpacklo_ps(*rows[r + 2], *rows[r + 3]);
      const __m512 t3 = _mm512_unpackhi_ps(*rows[r + 2], *rows[r + 3]);
      u[r + 0] = _mm512_shuffle_ps(t0, t2, 0x44);
      u[r + 1] = _mm512_shuffle_ps(t0, t2, 0xEE);
      u[r + 2] = _mm512_shuffle_ps(t1, t3, 0x44);
      u[r + 3] = _mm512_shuffle_ps(t1, t3, 0xEE);
    }
    // Lane k of every pair: quarters (rows 0-3, first half), (rows 0-3,
    // second half), (rows 4-7, first), (rows 4-7, second); to doubles and
    // added in lane order.
    __m512d lo = _mm512_setzero_pd(), hi = _mm512_setzero_pd();
    for (std::size_t k = 0; k < 8; ++k) {
      const __m512 v = k < 4 ? _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88) : _mm512_shuffle_f32x4(u[k - 4], u[k], 0xDD);
      lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
      hi = _mm512_add_pd(hi, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
    }
    alignas(64) double sums[16];
    _mm512_store_pd(sums, lo);
    _mm512_store_pd(sums + 8, hi);
    for (std::size_t e = 0; e < 8; ++e)
      for (std::size_t j = 0; j < 2; ++j) out[(2 * (e % 4) + j) * stride + 2 * h + e / 4] = sums[e / 4 * 8 + j * 4 + e % 4];
  }
  for (std::size_t q = 0; q < kLaid && tails[q]; ++q)
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t i = whole; i < n; ++i)
        out[q * stride + p] += static_cast<double>(tails[q][i]) * static_cast<double>(photos[p][i]);
}

// A group's products with `count` (even) doubled photographs, six a pass
// and the four or two left after them; out[q * stride + p] for photo p.
LX_KERNEL_V4 void group_dots_all(const float* laid, const std::array<const float*, kLaid>& tails,
                                 const float* const* doubled, const float* const* photos, std::size_t count,
                                 std::size_t n, std::size_t stride, double* out) noexcept {
  std::size_t p = 0;
  for (; p + kMostPhotos <= count; p += kMostPhotos)
    group_dots<kMostPhotos>(laid, tails, doubled + p, photos + p, n, stride, out + p);
  if (count - p == 4) group_dots<4>(laid, tails, doubled + p, photos + p, n, stride, out + p);
  if (count - p == 2) group_dots<2>(laid, tails, doubled + p, photos + p, n, stride, out + p);
}

#else

bool dots_laid_out() noexcept { return false; }
void group_dots_all(const float*, const std::array<const float*, kLaid>&, const float* const*, const float* const*,
                    std::size_t, std::size_t, std::size_t, double*) noexcept {}

#endif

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

// Room for `count` floats in `storage` from a 64-byte boundary on (a cache
// line, and one AVX-512 register, so that no load of a whole register
// straddles two lines), zeros when `storage` was empty; returns where they
// start.
std::size_t line_aligned(std::vector<float>& storage, std::size_t count) {
  constexpr std::size_t kLine = 64;
  storage.resize(std::max(storage.size(), count + kLine / sizeof(float)));
  const auto at = reinterpret_cast<std::uintptr_t>(storage.data());
  return (kLine - at % kLine) % kLine / sizeof(float);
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

// One group's products with a tile's photographs of its length, in the
// order of the group's vectors: a kind's products are kept for choosing
// the kind (kind_dots[k * kTile + photos[p]]), an anchor's are added to the
// photographs' offset sums (weighted[p], weights[p]) with exactly the steps
// they take for the photograph alone (in score_config_for).
// `products[q * stride + p]` is vector q's product with photograph p (NaN
// where it takes no part); `x` and `w` hold kLaid * stride values. Going
// across the photographs keeps many sums in flight instead of one chain of
// additions, and works out the group's exponentials all at once.
LX_CLONES(LX_V4_TARGET, LX_AVX2_TARGET)
void take_group(std::span<const std::size_t> vectors, std::size_t kinds, std::span<const OffsetAnchor> anchors,
                const double* products, std::size_t stride, std::span<const std::size_t> photos, double* kind_dots,
                double* weighted, double* weights, double* x, double* w) noexcept {
  const std::size_t count = photos.size();
  std::array<std::size_t, kLaid> taken{};  // the anchors' places in the group, in order
  std::size_t rows = 0;
  for (std::size_t q = 0; q < vectors.size(); ++q) {
    const double* d = products + q * stride;
    if (vectors[q] < kinds) {
      for (std::size_t p = 0; p < count; ++p) kind_dots[vectors[q] * kTile + photos[p]] = d[p];
      continue;
    }
    if (!std::isfinite(anchors[vectors[q] - kinds].offset)) continue;
    for (std::size_t p = 0; p < count; ++p) x[rows * count + p] = anchor_exponent(d[p]);
    taken[rows++] = q;
  }
  exps(std::span(x, rows * count), std::span(w, rows * count));
  for (std::size_t r = 0; r < rows; ++r) {
    const double offset = anchors[vectors[taken[r]] - kinds].offset;
    const double* d = products + taken[r] * stride;
    const double* e = w + r * count;
    for (std::size_t p = 0; p < count; ++p) {
      const bool part = !std::isnan(d[p]);
      weighted[p] = part ? weighted[p] + e[p] * offset : weighted[p];
      weights[p] = part ? weights[p] + e[p] : weights[p];
    }
  }
}

// Products without the laid-out vectors: four vectors by two photographs
// at a time, what is left over one product at a time;
// out[q * stride + p] for vector q of the group and photograph p.
void plain_products(const Learned& learned, std::span<const std::size_t> vectors, const float* const* photos,
                    std::size_t count, std::size_t n, std::size_t stride, double* out) {
  const std::size_t whole_vectors = vectors.size() - vectors.size() % kAnchorsAtOnce;
  const std::size_t whole_photos = count - count % kPhotosAtOnce;
  for (std::size_t g = 0; g < whole_vectors; g += kAnchorsAtOnce) {
    std::array<const float*, kAnchorsAtOnce> some{};
    for (std::size_t q = 0; q < kAnchorsAtOnce; ++q) some[q] = learned.vectors[vectors[g + q]].data();
    for (std::size_t j = 0; j < whole_photos; j += kPhotosAtOnce) {
      const Pairs d = dots_of(some, {photos[j], photos[j + 1]}, n);
      for (std::size_t p = 0; p < kPhotosAtOnce; ++p)
        for (std::size_t q = 0; q < kAnchorsAtOnce; ++q) out[(g + q) * stride + j + p] = d[q][p];
    }
  }
  for (std::size_t q = 0; q < vectors.size(); ++q)
    for (std::size_t p = q < whole_vectors ? whole_photos : 0; p < count; ++p)
      out[q * stride + p] = dot(learned.vectors[vectors[q]], std::span(photos[p], n));
}

// The learned vectors of one embedding length, in their order.
struct OfLength {
  std::size_t length = 0;
  std::vector<std::size_t> vectors;  // their places in the list
  // With the laid-out products: the vectors in groups of eight, each
  // n - n % 8 floats a vector, the last one filled out with zeros, from
  // storage[laid_at] on (a cache line's start).
  std::vector<float> storage;
  std::size_t laid_at = 0;

  OfLength(const Learned& all, std::size_t n, bool lay_out) : length(n) {
    for (std::size_t v = 0; v < all.vectors.size(); ++v)
      if (all.vectors[v].size() == n) vectors.push_back(v);
    if (!lay_out) return;
    const std::size_t whole = n - n % 8;
    laid_at = line_aligned(storage, groups() * whole * kLaid);
    for (std::size_t v = 0; v < vectors.size(); ++v) {
      float* group = storage.data() + laid_at + v / kLaid * whole * kLaid;
      const float* from = all.vectors[vectors[v]].data();
      for (std::size_t i = 0; i < whole; i += 8) std::memcpy(group + i * kLaid + v % kLaid * 8, from + i, 8 * sizeof(float));
    }
  }
  const float* laid() const { return storage.data() + laid_at; }
  std::size_t groups() const { return (vectors.size() + kLaid - 1) / kLaid; }
};

}  // namespace

struct LearnedLayout::Parts {
  Learned learned;
  std::vector<OfLength> lengths;  // one for each length of learned vector
  bool laid_out = dots_laid_out();

  explicit Parts(const OrganizeConfig& config) : learned(config) {
    for (const std::span<const float> v : learned.vectors)
      if (std::none_of(lengths.begin(), lengths.end(), [&](const OfLength& l) { return l.length == v.size(); }))
        lengths.emplace_back(learned, v.size(), laid_out);
  }
  const OfLength* of_length(std::size_t n) const {
    const auto found = std::find_if(lengths.begin(), lengths.end(), [n](const OfLength& l) { return l.length == n; });
    return found == lengths.end() ? nullptr : &*found;
  }
};

LearnedLayout::LearnedLayout(const OrganizeConfig& config) : parts_(std::make_unique<Parts>(config)) {}
LearnedLayout::~LearnedLayout() = default;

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
  score_configs_for(embeddings, out, LearnedLayout(*this));
}

void OrganizeConfig::score_configs_for(std::span<const std::span<const float>> embeddings,
                                       std::span<grade::ScoreConfig> out, const LearnedLayout& layout) const {
  const LearnedLayout::Parts& parts = layout.parts();
  const Learned& learned = parts.learned;
  const std::span<const OffsetAnchor> anchors =
      offsets ? std::span<const OffsetAnchor>(*offsets) : std::span<const OffsetAnchor>();
  const bool laid_out = parts.laid_out;
  // Per tile: the kinds' products (NaN where they take no part) and the
  // offset sums, by place in the tile.
  std::vector<double> kind_dots(learned.kinds * kTile);
  std::array<double, kTile> weighted{}, weights{};
  // Per length within a tile: its photographs (the last one repeated to an
  // even count, and doubled with the laid-out products), their offset sums,
  // and one group's products and exponentials.
  std::vector<std::size_t> photos;
  std::vector<const float*> photo_data, doubled;
  std::vector<float> doubled_storage;
  constexpr std::size_t kStride = kTile + 1;  // a tile's photographs and the one repeated
  std::vector<double> products(kLaid * kStride), x(kLaid * kStride), w(kLaid * kStride);
  std::array<double, kTile> length_weighted{}, length_weights{};
  for (std::size_t first = 0; first < embeddings.size(); first += kTile) {
    const std::size_t tile = std::min(kTile, embeddings.size() - first);
    std::fill(kind_dots.begin(), kind_dots.end(), kNoPart);
    std::fill(weighted.begin(), weighted.end(), 0.0);
    std::fill(weights.begin(), weights.end(), kZeroOffsetWeight);
    // Vectors of another length than a photograph take no part in it; the
    // rest meet the photographs of their length group by group, in order.
    for (std::size_t t0 = 0; t0 < tile; ++t0) {
      const std::size_t n = embeddings[first + t0].size();
      if (n == 0) continue;  // no embedding: the base configuration
      // Each length once per tile: at its first photograph.
      bool seen = false;
      for (std::size_t t = 0; t < t0 && !seen; ++t) seen = embeddings[first + t].size() == n;
      if (seen) continue;
      const OfLength* found = parts.of_length(n);
      if (!found) continue;  // no learned vector of its length: all take no part
      photos.clear();
      for (std::size_t t = t0; t < tile; ++t)
        if (embeddings[first + t].size() == n) photos.push_back(t);
      const std::size_t count = photos.size(), stride = count + count % 2;
      photo_data.clear();
      for (std::size_t p = 0; p < stride; ++p) photo_data.push_back(embeddings[first + photos[std::min(p, count - 1)]].data());
      const std::size_t whole = n - n % 8;
      if (laid_out) {
        const std::size_t at = line_aligned(doubled_storage, stride * 2 * whole);
        doubled.clear();
        for (std::size_t p = 0; p < stride; ++p) {
          float* twice = doubled_storage.data() + at + p * 2 * whole;
          for (std::size_t i = 0; i < whole; i += 8) {
            std::memcpy(twice + 2 * i, photo_data[p] + i, 8 * sizeof(float));
            std::memcpy(twice + 2 * i + 8, photo_data[p] + i, 8 * sizeof(float));
          }
          doubled.push_back(twice);
        }
      }
      std::fill_n(length_weighted.begin(), count, 0.0);
      std::fill_n(length_weights.begin(), count, kZeroOffsetWeight);
      for (std::size_t g = 0; g < found->groups(); ++g) {
        const std::span<const std::size_t> group =
            std::span(found->vectors).subspan(g * kLaid, std::min(kLaid, found->vectors.size() - g * kLaid));
        if (laid_out) {
          std::array<const float*, kLaid> tails{};
          for (std::size_t q = 0; q < group.size(); ++q) tails[q] = learned.vectors[group[q]].data();
          group_dots_all(found->laid() + g * whole * kLaid, tails, doubled.data(), photo_data.data(), stride, n,
                         stride, products.data());
        } else {
          plain_products(learned, group, photo_data.data(), count, n, stride, products.data());
        }
        take_group(group, learned.kinds, anchors, products.data(), stride, photos, kind_dots.data(),
                   length_weighted.data(), length_weights.data(), x.data(), w.data());
      }
      for (std::size_t p = 0; p < count; ++p) {
        weighted[photos[p]] = length_weighted[p];
        weights[photos[p]] = length_weights[p];
      }
    }
    for (std::size_t t = 0; t < tile; ++t) {
      // An empty embedding takes neither kind nor offset.
      if (embeddings[first + t].empty()) {
        out[first + t] = config_with(*this, nullptr, 0.0, 1.0);
        continue;
      }
      const KindCluster* kind = best_kind(*this, [&](std::size_t k) { return kind_dots[k * kTile + t]; });
      out[first + t] = config_with(*this, kind, weighted[t], weights[t]);
    }
  }
}

}  // namespace lx_core::organize
