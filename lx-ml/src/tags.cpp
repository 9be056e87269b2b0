#include "lx_ml/tags.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "lx_core/files.hpp"
#include "lx_core/json_record.hpp"
#include "lx_core/parallel.hpp"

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
// Photos scored together, so that each loaded block of keyword values
// serves several sums.
constexpr std::size_t kPhotos = 4;
// Photos whose scores are held at once while calibrating.
constexpr std::size_t kRoundPhotos = 512;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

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

// ThreadSanitizer's runtime is not up yet when the loader runs the clones'
// resolvers, so its builds keep the baseline version alone.
#if defined(__SANITIZE_THREAD__)
#define LX_TAGS_CLONES
#else
#define LX_TAGS_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

// Scores of up to kPhotos photos against one block of kLanes keywords.
// Every lane is its own sum, taken in value order: a multiply, then an add.
LX_TAGS_CLONES void block_scores(const float* block, std::size_t dim,
                                                                     const float* const* photos, std::size_t count,
                                                                     Lanes* out) noexcept {
  Lanes acc[kPhotos] = {};
  if (count == kPhotos) {
    for (std::size_t d = 0; d < dim; ++d) {
      Lanes w;
      std::memcpy(&w, block + d * kLanes, sizeof w);
      for (std::size_t p = 0; p < kPhotos; ++p) {
        const Lanes prod = w * photos[p][d];
        acc[p] = acc[p] + prod;
      }
    }
  } else {
    for (std::size_t d = 0; d < dim; ++d) {
      Lanes w;
      std::memcpy(&w, block + d * kLanes, sizeof w);
      for (std::size_t p = 0; p < count; ++p) {
        const Lanes prod = w * photos[p][d];
        acc[p] = acc[p] + prod;
      }
    }
  }
  for (std::size_t p = 0; p < count; ++p) out[p] = acc[p];
}

}  // namespace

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
  const std::size_t blocks = (k + kLanes - 1) / kLanes;
  t.lanes_.assign(blocks * t.dim_ * kLanes, 0.0f);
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

void ZeroShotTagger::scores(std::span<const float> embedding, std::span<float> out) const noexcept {
  const float* photo = embedding.data();
  const std::size_t k = keywords_.size();
  for (std::size_t b = 0; b * kLanes < k; ++b) {
    Lanes acc;
    block_scores(&lanes_[b * dim_ * kLanes], dim_, &photo, 1, &acc);
    for (std::size_t l = 0; l < kLanes && b * kLanes + l < k; ++l) out[b * kLanes + l] = acc[l];
  }
}

Calibration ZeroShotTagger::calibrate(std::span<const std::vector<float>> embeddings) const {
  if (keywords_.empty()) return {};
  const std::size_t k = keywords_.size();
  std::vector<const float*> usable;
  double sum = 0.0, sum_sq = 0.0;
  std::uint64_t counted = 0;
  std::size_t photos = 0;
  std::vector<float> round;  // scores of one round, photo by photo
  const std::size_t blocks = (k + kLanes - 1) / kLanes;

  const auto flush = [&] {
    const std::size_t n = usable.size();
    if (n == 0) return;
    round.resize(n * k);
    const std::size_t groups = (n + kPhotos - 1) / kPhotos;
    // Each task scores a few photos; the sums below are then added in photo
    // order, keyword order, whatever order the tasks ran in.
    (void)lx_core::parallel::for_each(groups, [&](std::size_t g) -> lx_core::Result<void> {
      const std::size_t first = g * kPhotos;
      const std::size_t count = std::min(kPhotos, n - first);
      Lanes acc[kPhotos];
      for (std::size_t b = 0; b < blocks; ++b) {
        block_scores(&lanes_[b * dim_ * kLanes], dim_, &usable[first], count, acc);
        for (std::size_t p = 0; p < count; ++p)
          for (std::size_t l = 0; l < kLanes && b * kLanes + l < k; ++l)
            round[(first + p) * k + b * kLanes + l] = acc[p][l];
      }
      return {};
    });
    for (std::size_t p = 0; p < n; ++p) {
      const float* s = &round[p * k];
      for (std::size_t i = 0; i < k; ++i) {
        const double c = s[i];
        sum += c;
        sum_sq += c * c;
      }
      counted += k;
    }
    photos += n;
    usable.clear();
  };

  for (const auto& e : embeddings) {
    if (e.size() != dim_) continue;
    usable.push_back(e.data());
    if (usable.size() == kRoundPhotos) flush();
  }
  flush();
  if (photos < kMinCalibrationPhotos || counted == 0) return {};
  const double mean = sum / static_cast<double>(counted);
  const double variance = sum_sq / static_cast<double>(counted) - mean * mean;
  return Calibration{photos, static_cast<float>(mean), static_cast<float>(std::sqrt(std::max(variance, 0.0)))};
}

std::vector<KeywordScore> ZeroShotTagger::score_all(std::span<const float> embedding,
                                                    const Calibration& calibration) const {
  const std::size_t k = keywords_.size();
  if (k == 0 || embedding.size() != dim_) return {};
  std::vector<float> cos(k);
  scores(embedding, cos);

  float mean = calibration.mean, std = calibration.std;
  if (calibration.photos == 0) {
    mean = 0.0f;
    std = 0.0f;
    if (k > 1) {
      double sum = 0.0;
      for (float c : cos) sum += c;
      const double m = sum / static_cast<double>(k);
      double dev = 0.0;
      for (float c : cos) dev += (c - m) * (c - m);
      mean = static_cast<float>(m);
      std = static_cast<float>(std::sqrt(std::max(dev / static_cast<double>(k), 0.0)));
    }
  }
  // The order is settled on keys alone, then each keyword is copied once
  // into its place: sorting the records would move every text many times.
  std::vector<std::pair<std::int32_t, std::uint32_t>> order(k);
  for (std::size_t i = 0; i < k; ++i) order[i] = {total_key(cos[i]), static_cast<std::uint32_t>(i)};
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<KeywordScore> out;
  out.reserve(k);
  for (const auto& [key, i] : order) {
    const float sigma = std > 0.0f ? (cos[i] - mean) / std : 0.0f;
    out.push_back(KeywordScore{keywords_[i], cos[i], sigma});
  }
  return out;
}

std::vector<std::pair<std::string, float>> ZeroShotTagger::tag(std::span<const float> embedding,
                                                               const Calibration& calibration, std::size_t n,
                                                               float min_sigma) const {
  std::vector<std::pair<std::string, float>> out;
  if (n == 0) return out;
  for (auto& s : score_all(embedding, calibration)) {
    if (!(s.sigma >= min_sigma)) continue;
    out.emplace_back(std::move(s.keyword), s.sigma);
    if (out.size() == n) break;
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
