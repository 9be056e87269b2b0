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
// per keyword), never splitting one sum, and scores a tile of several
// photos by 64 keywords at once so that each loaded keyword value serves
// several sums. Calibration adds its 64-bit sums photo by photo, keyword by
// keyword, so its mean and deviation keep their bits however the scores
// were computed.
//
// A tagger is immutable after `load` and may be read by several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The keyword is the vocabulary's own text, valid while the tagger lives:
// a library's scores would otherwise copy every keyword once per photo.
struct KeywordScore {
  std::string_view keyword;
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
  // The same for many photos at once, on the data-parallel pool: for each
  // embedding i of the vocabulary's dimension, visit(i, list) is called once,
  // from any pool thread, with what score_all(embeddings[i], calibration)
  // returns (the list lives only during the call). Embeddings of another
  // length are not visited.
  using ScoresVisitor = std::function<void(std::size_t, std::span<const KeywordScore>)>;
  void score_all(std::span<const std::vector<float>> embeddings, const Calibration& calibration,
                 const ScoresVisitor& visit) const;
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
  // The same values in blocks of 16 keywords: block b holds, for each value
  // index d, the d-th value of keywords 16b .. 16b+15 (zero past the last
  // keyword, and whole zero blocks up to a multiple of four blocks).
  std::vector<float> lanes_;
  std::size_t padded_ = 0;  // keywords in lanes_, a multiple of 64

  struct Scratch;
  // cos of photos[0..count) (count a multiple of the tile's photos) against
  // keyword groups [first_group, last_group) of 64, photo p's row at
  // out + p * padded_.
  void score_rows(const float* const* photos, std::size_t count, std::size_t first_group, std::size_t last_group,
                  float* out) const noexcept;
  // score_all's list from one photo's cos row, into `out`.
  void rank(const float* cos, const Calibration& calibration, Scratch& scratch, std::vector<KeywordScore>& out) const;
};

}  // namespace lx_ml::tags
