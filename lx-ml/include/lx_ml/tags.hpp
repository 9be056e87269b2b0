// The zero-shot keyword tagger: a photo's image embedding against the text
// embeddings of a fixed keyword vocabulary, keeping the keywords whose
// score stands far above the usual level.
//
// Design note. The vocabulary is two files found through the model roots:
// "tags_vocab.json" (a versioned object {"version": 2, "keywords": [...]};
// a bare array is an older vocabulary made without keyword centering and
// is refused) and "tags_vocab.bin" (K rows of D little-endian 32-bit floats,
// no header). Vectors are used as stored, never normalised.
//
// Every similarity is a dot product summed in index order in 32-bit floats
// from zero, without fused multiply-add: sigmas stored in the catalogue
// depend on those bits. The kernel runs 16 keywords side by side (one lane
// per keyword), never splitting one sum. Calibration adds its 64-bit sums
// photo by photo, keyword by keyword, so its mean and deviation keep their
// bits however the scores were computed.
//
// A tagger is immutable after `load` and may be read by several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_ml/error.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::tags {

// The only vocabulary version this build reads.
inline constexpr std::uint32_t kVocabVersion = 2;
// Fewer usable photos than this give no calibration.
inline constexpr std::size_t kMinCalibrationPhotos = 8;

// Mean and population deviation of every photo-keyword score of a library;
// photos 0 means no calibration.
struct Calibration {
  std::size_t photos = 0;
  float mean = 0.0f;
  float std = 0.0f;
  bool operator==(const Calibration&) const = default;
};

struct KeywordScore {
  std::string keyword;
  float cos = 0.0f;
  float sigma = 0.0f;
};

struct KeywordStat {
  std::string keyword;
  std::uint64_t hits = 0;
  float mean_sigma = 0.0f;
};

// What "tags_vocab.json" holds: either form is read, only the versioned one
// is accepted by `load`.
struct VocabFile {
  bool legacy = false;  // a bare array of keywords
  std::uint32_t version = 0;
  std::vector<std::string> keywords;
};

// Reads "tags_vocab.json": the versioned object first, then the bare array.
// A value that is neither (or an object with "version" or "keywords"
// missing, repeated or of the wrong type) fails with "data did not match any
// variant of untagged enum VocabFile"; syntax errors and trailing text fail
// with the JSON reader's own text.
std::expected<VocabFile, std::string> read_vocab_file(std::string_view text);

// Dot product over the first min(a, b) values, in index order, in 32-bit
// floats from zero.
float similarity(std::span<const float> a, std::span<const float> b) noexcept;

class ZeroShotTagger {
 public:
  // Finds both files through the roots, reads and checks them, then runs
  // sanity_check.
  static Result<ZeroShotTagger> load(const models::ModelRoots& roots);
  // From lists already in memory (the keyword and vector counts must match;
  // the vectors are all of the first one's length). No sanity check.
  static Result<ZeroShotTagger> from_parts(std::vector<std::string> keywords, std::vector<std::vector<float>> vectors);

  // Refuses a vocabulary whose related keywords are not closer than
  // unrelated ones in more than half of at least 3 checked triples.
  Result<void> sanity_check() const;

  // Over every embedding of the vocabulary's dimension (others are skipped).
  Calibration calibrate(std::span<const std::vector<float>> embeddings) const;

  // Every keyword's score, highest cos first (stable, total order of
  // floats); empty when the embedding's length is not the dimension.
  std::vector<KeywordScore> score_all(std::span<const float> embedding, const Calibration& calibration) const;
  // At most n keywords whose sigma reaches min_sigma, in score order.
  std::vector<std::pair<std::string, float>> tag(std::span<const float> embedding, const Calibration& calibration,
                                                 std::size_t n, float min_sigma) const;
  // One entry per keyword: hits by `tag`, mean sigma on the calibration's
  // scale; most hits first, then highest mean sigma (stable).
  std::vector<KeywordStat> keyword_stats(std::span<const std::vector<float>> embeddings,
                                         const Calibration& calibration, std::size_t n, float min_sigma) const;

  const std::vector<std::string>& keywords() const noexcept { return keywords_; }
  // The length of the first keyword vector; 0 for an empty vocabulary.
  std::size_t dimension() const noexcept { return keywords_.empty() ? 0 : dim_; }
  std::span<const float> vector(std::size_t k) const noexcept { return {&rows_[k * dim_], dim_}; }

  // cos of every keyword with `embedding` (of the vocabulary's dimension)
  // into `out` (one per keyword), summed as `similarity` sums.
  void scores(std::span<const float> embedding, std::span<float> out) const noexcept;

 private:
  std::vector<std::string> keywords_;
  std::size_t dim_ = 0;
  std::vector<float> rows_;  // K rows of dim_ values, as stored
  // The same values in blocks of kLanes keywords: block b holds, for each
  // value index d, the d-th value of keywords b*kLanes .. b*kLanes+kLanes-1
  // (zero past the last keyword).
  std::vector<float> lanes_;
};

}  // namespace lx_ml::tags
