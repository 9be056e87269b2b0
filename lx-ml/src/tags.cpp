#include "lx_ml/tags.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/parallel.hpp"
#include "lx_core/simd_targets.hpp"
#include "lx_core/system.hpp"
#include "tags_kernel.hpp"

namespace lx_ml::tags {
namespace {

// The versioned form of "tags_vocab.json".
struct VersionedVocab {
  std::uint32_t version = 0;
  std::vector<std::string> keywords;
};

}  // namespace
}  // namespace lx_ml::tags

template <>
struct lx_core::json::Describe<lx_ml::tags::VersionedVocab> {
  using R = lx_ml::tags::VersionedVocab;
  static constexpr std::string_view name = "VersionedVocab";
  static constexpr auto fields = std::tuple{
      json::field("version", &R::version).req(),
      json::field("keywords", &R::keywords).req(),
  };
};

namespace lx_ml::tags {
namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum VocabFile";

// Keywords side by side in the kernel: one lane each.
constexpr std::size_t kLanes = 16;
// A tile: this many photos by 4 blocks of 16 keywords, each loaded keyword
// value serving every photo of the tile and each photo value every keyword.
constexpr std::size_t kTileBlocks = 4;
constexpr std::size_t kTileKeywords = kLanes * kTileBlocks;
constexpr std::size_t kTilePhotos = 6;
// Photos one task scores: their values and a tile's keyword values stay in
// the core's own cache while the task walks the vocabulary.
constexpr std::size_t kChunkPhotos = 48;
// Calibration scores the photos in rounds, each round's tasks splitting
// the vocabulary into kSlabs parts; at most kRing rounds' scores are held
// at once, the oldest waiting to be added up.
constexpr std::size_t kRoundPhotos = 384;
constexpr std::size_t kSlabs = 4;
constexpr std::size_t kRing = 4;

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

// The sanity table: a keyword, a related one, an unrelated one.
struct Triple {
  std::string_view a, b, c;
};
constexpr std::array<Triple, 5> kSanity{{
    {"dog", "cat", "modern architecture"},
    {"sunset", "golden hour", "insect"},
    {"bride", "wedding", "airplane"},
    {"mountains", "landscape", "food"},
    {"night photography", "starry sky", "baby"},
}};

// Rust-like total order of floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_key(float f) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

Error io_error(const std::filesystem::path& path, const lx_core::error::Error& e) {
  if (const auto* io = e.get_if<lx_core::error::Error::Io>()) return Error::io(path, io->source);
  return Error::message(e.to_string());
}

// One tile: photos[0..P) against the 64 keywords whose four blocks start at
// `group` (a block every dim * kLanes values), row p of the result at
// out + p * stride. V is the vector of floats the instructions hold; S
// vectors of the tile's row are summed at once (as many as the registers
// hold).
template <std::size_t P, class V, std::size_t S>
[[gnu::always_inline]] inline void tile_body(const float* group, std::size_t dim, const float* const* photos,
                                             float* out, std::size_t stride) noexcept {
  constexpr std::size_t VL = sizeof(V) / sizeof(float);
  constexpr std::size_t kVectors = kTileKeywords / VL;
  static_assert(kVectors % S == 0 && kLanes % VL == 0);
  const float* ph[P];
  for (std::size_t p = 0; p < P; ++p) ph[p] = photos[p];
  for (std::size_t j0 = 0; j0 < kVectors; j0 += S) {
    const float* src[S];
    for (std::size_t s = 0; s < S; ++s) {
      const std::size_t first = (j0 + s) * VL;
      src[s] = group + first / kLanes * dim * kLanes + first % kLanes;
    }
    V acc[P][S] = {};
    // Every lane is its own sum, taken in value order: a multiply, then an
    // add (the project compiles without contraction).
    for (std::size_t d = 0; d < dim; ++d) {
      V w[S];
#pragma GCC unroll 8
      for (std::size_t s = 0; s < S; ++s) std::memcpy(&w[s], src[s] + d * kLanes, sizeof(V));
#pragma GCC unroll 8
      for (std::size_t p = 0; p < P; ++p) {
        const float x = ph[p][d];
#pragma GCC unroll 8
        for (std::size_t s = 0; s < S; ++s) acc[p][s] = acc[p][s] + w[s] * x;
      }
    }
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t s = 0; s < S; ++s) std::memcpy(out + p * stride + (j0 + s) * VL, &acc[p][s], sizeof(V));
  }
}

// (Outside the template: GCC drops a vector_size written on a dependent
// alias.)
using V16 = float __attribute__((vector_size(16 * sizeof(float))));
using V8 = float __attribute__((vector_size(8 * sizeof(float))));
using V4 = float __attribute__((vector_size(4 * sizeof(float))));

using TileFn = void (*)(const float*, std::size_t, const float* const*, float*, std::size_t) noexcept;

#define LX_TAGS_TILE(name, target, P, V, S)                                                                  \
  target void name(const float* group, std::size_t dim, const float* const* photos, float* out,              \
                   std::size_t stride) noexcept {                                                              \
    tile_body<P, V, S>(group, dim, photos, out, stride);                                                      \
  }
LX_TAGS_TILE(tiles_avx512, LX_KERNEL_AVX512, kTilePhotos, V16, 4)
LX_TAGS_TILE(tile_avx512, LX_KERNEL_AVX512, 1, V16, 4)
LX_TAGS_TILE(tiles_avx2, LX_KERNEL_AVX2, kTilePhotos, V8, 2)
LX_TAGS_TILE(tile_avx2, LX_KERNEL_AVX2, 1, V8, 4)
LX_TAGS_TILE(tiles_baseline, , kTilePhotos, V4, 2)
LX_TAGS_TILE(tile_baseline, , 1, V4, 4)
#undef LX_TAGS_TILE

struct Kernels {
  TileFn tiles;  // kTilePhotos photos
  TileFn tile;   // one photo
};

std::atomic<detail::Kernel> forced{detail::Kernel::best};

Kernels kernels() noexcept {
  const bool avx512 = lx_core::simd::has_avx512();
  const bool avx2 = lx_core::simd::has_avx2();
  const detail::Kernel k = forced.load(std::memory_order_relaxed);
  if (avx512 && k == detail::Kernel::best) return {tiles_avx512, tile_avx512};
  if (avx2 && k != detail::Kernel::baseline) return {tiles_avx2, tile_avx2};
  return {tiles_baseline, tile_baseline};
}

// Positions 0..n of `keys` in ascending key order, equal keys in position
// order: 11 bits a pass from the lowest, skipping the passes in which every
// key has the same digit. `items` and `spare` are the caller's.
void sort_positions(std::span<const std::uint32_t> keys, std::vector<std::uint64_t>& items,
                    std::vector<std::uint64_t>& spare) {
  constexpr std::size_t kBits = 11, kPasses = 3, kDigits = std::size_t{1} << kBits;
  const std::size_t n = keys.size();
  items.resize(n);
  spare.resize(n);
  std::array<std::array<std::uint32_t, kDigits>, kPasses> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = keys[i];
    items[i] = std::uint64_t{key} << 32 | i;
    for (std::size_t pass = 0; pass < kPasses; ++pass) ++counts[pass][(key >> (kBits * pass)) & (kDigits - 1)];
  }
  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    auto& count = counts[pass];
    const std::size_t shift = 32 + kBits * pass;
    if (n == 0 || count[(items[0] >> shift) & (kDigits - 1)] == n) continue;
    std::uint32_t at = 0;
    for (auto& c : count) at += std::exchange(c, at);
    for (const std::uint64_t item : items) spare[count[(item >> shift) & (kDigits - 1)]++] = item;
    items.swap(spare);
  }
}

// The key that orders cos highest first under the total order of floats.
std::uint32_t descending_key(float cos) noexcept {
  return ~(static_cast<std::uint32_t>(total_key(cos)) ^ 0x8000'0000u);
}

}  // namespace

void detail::force_kernel(detail::Kernel kernel) noexcept { forced.store(kernel, std::memory_order_relaxed); }

std::expected<VocabFile, std::string> read_vocab_file(std::string_view text) {
  auto value = lx_core::json::parse(text);
  if (!value) {
    // A repeated key: the versioned form cannot take it and the bare array
    // is no object, so neither form matches.
    if (value.error().message.starts_with("duplicate field")) return std::unexpected(std::string(kNoVariant));
    return std::unexpected(value.error().to_string());
  }
  if (auto versioned = lx_core::json::from_value<VersionedVocab>(*value))
    return VocabFile{false, versioned->version, std::move(versioned->keywords)};
  if (auto legacy = lx_core::json::from_value<std::vector<std::string>>(*value))
    return VocabFile{true, 0, std::move(*legacy)};
  return std::unexpected(std::string(kNoVariant));
}

float similarity(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

Result<ZeroShotTagger> ZeroShotTagger::load(const models::ModelRoots& roots) {
  const auto json_path = roots.find_file("tags_vocab.json");
  if (!json_path) return std::unexpected(Error::message(fmt::format("tags_vocab.json not found in {}", roots.describe())));
  const auto bin_path = roots.find_file("tags_vocab.bin");
  if (!bin_path) return std::unexpected(Error::message(fmt::format("tags_vocab.bin not found in {}", roots.describe())));

  auto text = lx_core::files::read_file(*json_path);
  if (!text) return std::unexpected(io_error(*json_path, text.error()));
  auto vocab = read_vocab_file(*text);
  if (!vocab) return std::unexpected(Error::message(fmt::format("bad vocab json: {}", vocab.error())));
  if (vocab->legacy)
    return std::unexpected(Error::message(
        "tag vocabulary predates keyword centering, so its scores are not comparable — rebuild it with "
        "tools/build_vocab.py --install"));
  if (vocab->version != kVocabVersion)
    return std::unexpected(Error::message(
        fmt::format("tag vocabulary is version {}, this build needs {} — rebuild it with tools/build_vocab.py --install",
                    vocab->version, kVocabVersion)));

  auto bytes = lx_core::files::read_file(*bin_path);
  if (!bytes) return std::unexpected(io_error(*bin_path, bytes.error()));
  const std::size_t floats = bytes->size() / 4;  // trailing 1 to 3 bytes are ignored
  const std::size_t k = vocab->keywords.size();
  if (k == 0 || floats % k != 0)
    return std::unexpected(Error::message(fmt::format("vocab size {} does not divide embedding count {}", k, floats)));
  if (floats == 0)
    return std::unexpected(Error::message(
        fmt::format("tags_vocab.bin holds no complete value ({} bytes) for {} keywords", bytes->size(), k)));

  const std::size_t dim = floats / k;
  std::vector<std::vector<float>> vectors(k, std::vector<float>(dim));
  for (std::size_t i = 0; i < floats; ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{static_cast<unsigned char>((*bytes)[4 * i + b])} << (8 * b);
    vectors[i / dim][i % dim] = std::bit_cast<float>(bits);
  }
  auto tagger = from_parts(std::move(vocab->keywords), std::move(vectors));
  if (!tagger) return tagger;
  if (auto sane = tagger->sanity_check(); !sane) return std::unexpected(std::move(sane.error()));
  return tagger;
}

Result<ZeroShotTagger> ZeroShotTagger::from_parts(std::vector<std::string> keywords,
                                                  std::vector<std::vector<float>> vectors) {
  if (keywords.size() != vectors.size())
    return std::unexpected(
        Error::message(fmt::format("{} keywords but {} keyword vectors", keywords.size(), vectors.size())));
  ZeroShotTagger t;
  t.dim_ = vectors.empty() ? 0 : vectors.front().size();
  for (const auto& v : vectors)
    if (v.size() != t.dim_)
      return std::unexpected(
          Error::message(fmt::format("keyword vectors of {} and {} values in one vocabulary", t.dim_, v.size())));
  const std::size_t k = keywords.size();
  t.rows_.reserve(k * t.dim_);
  for (const auto& v : vectors) t.rows_.insert(t.rows_.end(), v.begin(), v.end());
  t.padded_ = round_up(k, kTileKeywords);
  t.lanes_.assign(t.padded_ * t.dim_, 0.0f);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t d = 0; d < t.dim_; ++d)
      t.lanes_[(i / kLanes) * t.dim_ * kLanes + d * kLanes + i % kLanes] = vectors[i][d];
  t.keywords_ = std::move(keywords);
  return t;
}

Result<void> ZeroShotTagger::sanity_check() const {
  const auto find = [&](std::string_view word) -> std::optional<std::size_t> {
    const auto it = std::find(keywords_.begin(), keywords_.end(), word);
    if (it == keywords_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keywords_.begin());
  };
  std::size_t checked = 0, failed = 0;
  for (const Triple& t : kSanity) {
    const auto a = find(t.a), b = find(t.b), c = find(t.c);
    if (!a || !b || !c) continue;
    ++checked;
    if (!(similarity(vector(*a), vector(*c)) < similarity(vector(*a), vector(*b)))) ++failed;
  }
  if (checked >= 3 && 2 * failed > checked)
    return std::unexpected(Error::message(
        fmt::format("the tag vocabulary is not semantically usable ({} of {} related-keyword checks failed) — rebuild "
                    "tags_vocab.bin with tools/build_vocab.py and copy it into the models directory",
                    failed, checked)));
  return {};
}

struct ZeroShotTagger::Scratch {
  std::vector<float> rows;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint64_t> order, spare;
  std::vector<KeywordScore> list;
};

void ZeroShotTagger::score_rows(const float* const* photos, std::size_t count, std::size_t first_group,
                                std::size_t last_group, float* out) const noexcept {
  const TileFn tiles = kernels().tiles;
  for (std::size_t g = first_group; g < last_group; ++g)
    for (std::size_t p = 0; p < count; p += kTilePhotos)
      tiles(&lanes_[g * kTileKeywords * dim_], dim_, photos + p, out + p * padded_ + g * kTileKeywords, padded_);
}

void ZeroShotTagger::scores(std::span<const float> embedding, std::span<float> out) const noexcept {
  const float* photo = embedding.data();
  const TileFn tile = kernels().tile;
  const std::size_t k = keywords_.size();
  for (std::size_t g = 0; g * kTileKeywords < k; ++g) {
    std::array<float, kTileKeywords> row;
    tile(&lanes_[g * kTileKeywords * dim_], dim_, &photo, row.data(), kTileKeywords);
    const std::size_t first = g * kTileKeywords;
    std::copy_n(row.begin(), std::min(kTileKeywords, k - first), out.begin() + first);
  }
}

Calibration ZeroShotTagger::calibrate(std::span<const std::vector<float>> embeddings) const {
  if (keywords_.empty()) return {};
  std::vector<const float*> usable;
  for (const auto& e : embeddings)
    if (e.size() == dim_) usable.push_back(e.data());
  const std::size_t n = usable.size();
  if (n < kMinCalibrationPhotos) return {};
  // The last tile is filled up with the last photo again; its extra rows
  // are never read.
  usable.resize(round_up(n, kTilePhotos), usable.back());

  const std::size_t k = keywords_.size();
  const std::size_t groups = padded_ / kTileKeywords;
  const std::size_t rounds = (n + kRoundPhotos - 1) / kRoundPhotos;
  const auto photos_in = [&](std::size_t r) { return std::min(kRoundPhotos, n - r * kRoundPhotos); };
  const auto tasks_in = [&](std::size_t r) {
    return (round_up(photos_in(r), kTilePhotos) + kChunkPhotos - 1) / kChunkPhotos * kSlabs;
  };
  const std::size_t full_round_tasks = kRoundPhotos / kChunkPhotos * kSlabs;
  const std::size_t tasks = (rounds - 1) * full_round_tasks + tasks_in(rounds - 1);

  const std::size_t slot_rows = std::min(kRoundPhotos, usable.size());
  std::vector<float> ring(std::min(rounds, kRing) * slot_rows * padded_);
  const auto slot = [&](std::size_t r) { return &ring[r % kRing * slot_rows * padded_]; };

  // Rounds are scored in any order but added up in photo order, keyword
  // order (the sums' bits depend on it), by whichever task finds the next
  // round scored; nobody waits for a round to finish unless its slot is
  // still needed.
  double sum = 0.0, sum_sq = 0.0;
  std::vector<std::atomic<std::size_t>> left(rounds);
  for (std::size_t r = 0; r < rounds; ++r) left[r].store(tasks_in(r));
  std::vector<std::atomic<bool>> scored(rounds);
  std::atomic<std::size_t> next_task{0}, added{0};
  std::atomic<bool> adding{false};
  const auto add_up_scored = [&] {
    for (;;) {
      if (adding.exchange(true)) return;  // the holder looks again after letting go
      std::size_t r = added.load();
      for (; r < rounds && scored[r].load(); added.store(++r), added.notify_all()) {
        const float* scores = slot(r);
        for (std::size_t p = 0; p < photos_in(r); ++p) {
          const float* row = &scores[p * padded_];
          for (std::size_t i = 0; i < k; ++i) {
            const double c = row[i];
            sum += c;
            sum_sq += c * c;
          }
        }
      }
      adding.store(false);
      if (r == rounds || !scored[r].load()) return;
    }
  };
  const std::size_t workers = lx_core::system::available_parallelism().value_or(1);
  (void)lx_core::parallel::for_each(workers, [&](std::size_t) -> lx_core::Result<void> {
    for (std::size_t t; (t = next_task.fetch_add(1)) < tasks;) {
      const std::size_t r = t / full_round_tasks, local = t % full_round_tasks;
      // The round kRing before this one must have left the slot; waiting
      // sleeps, so that the one adding up has the processor.
      for (std::size_t a; r >= kRing && (a = added.load()) <= r - kRing;) added.wait(a);
      const std::size_t chunk = local / kSlabs, part = local % kSlabs;
      const std::size_t at = chunk * kChunkPhotos;
      const std::size_t tiled = round_up(photos_in(r), kTilePhotos);
      score_rows(&usable[r * kRoundPhotos + at], std::min(kChunkPhotos, tiled - at), part * groups / kSlabs,
                 (part + 1) * groups / kSlabs, slot(r) + at * padded_);
      if (left[r].fetch_sub(1) == 1) {
        scored[r].store(true);
        add_up_scored();
      }
    }
    return {};
  });
  add_up_scored();
  const auto counted = static_cast<double>(std::uint64_t{n} * k);
  const double mean = sum / counted;
  const double variance = sum_sq / counted - mean * mean;
  return Calibration{n, static_cast<float>(mean), static_cast<float>(std::sqrt(std::max(variance, 0.0)))};
}

namespace {

// The scale sigmas are measured on: the calibration's, or without one the
// photo's own over its k scores.
struct Scale {
  float mean = 0.0f, std = 0.0f;
  float sigma(float cos) const noexcept { return std > 0.0f ? (cos - mean) / std : 0.0f; }
};

Scale scale_of(const float* cos, std::size_t k, const Calibration& calibration) noexcept {
  if (calibration.photos != 0) return {calibration.mean, calibration.std};
  if (k <= 1) return {};
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) sum += cos[i];
  const double m = sum / static_cast<double>(k);
  double dev = 0.0;
  for (std::size_t i = 0; i < k; ++i) dev += (cos[i] - m) * (cos[i] - m);
  return {static_cast<float>(m), static_cast<float>(std::sqrt(std::max(dev / static_cast<double>(k), 0.0)))};
}

}  // namespace

void ZeroShotTagger::rank(const float* cos, const Calibration& calibration, Scratch& scratch,
                          std::vector<KeywordScore>& out) const {
  const std::size_t k = keywords_.size();
  const Scale scale = scale_of(cos, k, calibration);
  // The order is settled on keys alone, then each score is written once
  // into its place.
  scratch.keys.resize(k);
  for (std::size_t i = 0; i < k; ++i) scratch.keys[i] = descending_key(cos[i]);
  sort_positions(scratch.keys, scratch.order, scratch.spare);
  out.resize(k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t i = static_cast<std::uint32_t>(scratch.order[j]);
    out[j] = KeywordScore{keywords_[i], cos[i], scale.sigma(cos[i])};
  }
}

std::vector<KeywordScore> ZeroShotTagger::score_all(std::span<const float> embedding,
                                                    const Calibration& calibration) const {
  const std::size_t k = keywords_.size();
  if (k == 0 || embedding.size() != dim_) return {};
  std::vector<float> cos(k);
  scores(embedding, cos);
  Scratch scratch;
  std::vector<KeywordScore> out;
  rank(cos.data(), calibration, scratch, out);
  return out;
}

void ZeroShotTagger::score_all(std::span<const std::vector<float>> embeddings, const Calibration& calibration,
                               const ScoresVisitor& visit) const {
  if (keywords_.empty()) return;
  std::vector<const float*> usable;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    if (embeddings[i].size() != dim_) continue;
    usable.push_back(embeddings[i].data());
    index.push_back(i);
  }
  const std::size_t n = usable.size();
  if (n == 0) return;
  usable.resize(round_up(n, kTilePhotos), usable.back());
  const std::size_t chunks = (n + kChunkPhotos - 1) / kChunkPhotos;
  (void)lx_core::parallel::for_each(chunks, [&](std::size_t chunk) -> lx_core::Result<void> {
    const std::size_t first = chunk * kChunkPhotos;
    const std::size_t photos = std::min(kChunkPhotos, n - first);
    const std::size_t tiled = round_up(photos, kTilePhotos);
    Scratch scratch;
    scratch.rows.resize(tiled * padded_);
    score_rows(&usable[first], tiled, 0, padded_ / kTileKeywords, scratch.rows.data());
    for (std::size_t p = 0; p < photos; ++p) {
      rank(&scratch.rows[p * padded_], calibration, scratch, scratch.list);
      visit(index[first + p], scratch.list);
    }
    return {};
  });
}

std::vector<std::pair<std::string, float>> ZeroShotTagger::tag(std::span<const float> embedding,
                                                               const Calibration& calibration, std::size_t n,
                                                               float min_sigma) const {
  std::vector<std::pair<std::string, float>> out;
  const std::size_t k = keywords_.size();
  if (n == 0 || k == 0 || embedding.size() != dim_) return out;
  std::vector<float> cos(k);
  scores(embedding, cos);
  const Scale scale = scale_of(cos.data(), k, calibration);
  // Walking score_all's list and keeping what reaches the threshold keeps
  // those keywords in the list's order, so only they need ordering: by key,
  // then vocabulary position, as the stable sort leaves them.
  std::vector<std::uint64_t> kept;
  for (std::size_t i = 0; i < k; ++i)
    if (scale.sigma(cos[i]) >= min_sigma) kept.push_back(std::uint64_t{descending_key(cos[i])} << 32 | i);
  const std::size_t count = std::min(n, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end());
  for (std::size_t j = 0; j < count; ++j) {
    const auto i = static_cast<std::uint32_t>(kept[j]);
    out.emplace_back(keywords_[i], scale.sigma(cos[i]));
  }
  return out;
}

std::vector<KeywordStat> ZeroShotTagger::keyword_stats(std::span<const std::vector<float>> embeddings,
                                                       const Calibration& calibration, std::size_t n,
                                                       float min_sigma) const {
  const std::size_t k = keywords_.size();
  std::vector<double> sigma_sums(k, 0.0);
  std::vector<std::uint64_t> hits(k, 0);
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < k; ++i) index[keywords_[i]] = i;  // a repeated text keeps its later index
  std::vector<float> cos(k);
  std::size_t photos = 0;
  for (const auto& e : embeddings) {
    if (k == 0 || e.size() != dim_) continue;
    ++photos;
    scores(e, cos);
    for (std::size_t i = 0; i < k; ++i)
      sigma_sums[i] += calibration.std > 0.0f ? static_cast<double>((cos[i] - calibration.mean) / calibration.std) : 0.0;
    for (const auto& [word, sigma] : tag(e, calibration, n, min_sigma)) ++hits[index.at(word)];
  }
  std::vector<KeywordStat> out;
  out.reserve(k);
  const double divisor = static_cast<double>(std::max<std::size_t>(photos, 1));
  for (std::size_t i = 0; i < k; ++i)
    out.push_back(KeywordStat{keywords_[i], hits[i], static_cast<float>(sigma_sums[i] / divisor)});
  std::stable_sort(out.begin(), out.end(), [](const KeywordStat& a, const KeywordStat& b) {
    if (a.hits != b.hits) return a.hits > b.hits;
    return total_key(a.mean_sigma) > total_key(b.mean_sigma);
  });
  return out;
}

}  // namespace lx_ml::tags
