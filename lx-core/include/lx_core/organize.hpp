// The culling organiser: bursts, ranking, scenes, key images and the
// automatic verdicts, over the analysed photographs of a library.
//
// Design note (the whole story is lx-core/src/organize/DESIGN.md):
// - `organize` is a pure function of its inputs and configuration: the same
//   photographs in the same order give the same result, bit for bit, on any
//   number of threads. It cannot fail; an empty input gives an empty result.
// - Every input photograph gets exactly one verdict, in input order, with a
//   reason; rejections always say why ("kept …" for a burst duplicate,
//   "eyes closed …", "blurred …").
// - A scene never ends up wholly rejected: its best frame survives, so a
//   photograph alone in its scene is never rejected.
// - Every photograph lies in exactly one scene; bursts (two frames or more)
//   lie inside one scene.
// - Frames of an exposure bracket (capture neighbours a bracket step apart,
//   bracket_step) are never each other's duplicates: none of them is
//   rejected for another's sake, the blur cull takes or leaves them
//   together, and they lie inside one scene, reported to be merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lx_core/catalog/records.hpp"
#include "lx_core/grade.hpp"
#include "lx_core/model/photo.hpp"

namespace lx_core::organize {

// The seven weights that rank the frames of one burst.
struct RankWeights {
  float sharpness = 0.4f;  // subject sharpness against the burst's sharpest
  float focus = 0.2f;      // focus landed on the subject
  float exposure = 0.12f;  // highlights and shadows held
  float framing = 0.08f;   // subject clear of the border
  float motion = 0.12f;    // no more directional blur than the steadiest frame
  float tilt = 0.05f;      // level horizon
  float aesthetic = 0.08f; // the aesthetic value, or its stand-in
  bool operator==(const RankWeights&) const = default;
};

// One learned kind of photograph: the centroid of its embeddings and the
// score weights fitted to the photographer's grades of that kind.
struct KindCluster {
  std::vector<float> centroid;
  grade::ScoreWeights weights = grade::kUnitWeights;
  bool operator==(const KindCluster&) const = default;
};

// One graded photograph that moves the scores of look-alikes: its embedding
// and the points by which its score missed the photographer's band.
struct OffsetAnchor {
  std::vector<float> embedding;
  float offset = 0.0f;
  bool operator==(const OffsetAnchor&) const = default;
};

struct OrganizeConfig {
  double burst_max_gap_s = 2.5;       // seconds between two frames of one burst, at most
  float burst_min_sim = 0.94f;        // embedding cosine of two frames of one burst, at least
  std::uint64_t burst_keep_max = 3;   // frames kept per burst (0 reads as 1)
  float burst_forgive_points = 5.0f;  // rank points a kept frame may trail the best
  float cut_threshold = 0.35f;        // change between neighbours that starts a new scene
  float scene_split = 1.6f;           // how far apart a scene's halves must be to split it; 0 never
  RankWeights rank;
  grade::ScoreConfig score;           // the base score configuration
  std::optional<std::vector<KindCluster>> kinds;     // learned per-kind weights
  std::optional<std::vector<OffsetAnchor>> offsets;  // learned score offsets

  // The score configuration for one photograph: `score` with offset 0; the
  // weights of the kind whose centroid (of the embedding's length) has the
  // highest dot product with the embedding; the offset as the mean of the
  // anchors' offsets (anchors of the embedding's length) weighted by
  // exp((1 − d) ÷ −0.04), d the dot product clamped to −1..1, beside an
  // offset of 0 of weight 0.5. An empty embedding takes neither. Cannot fail.
  grade::ScoreConfig score_config_for(std::span<const float> embedding) const;
  // score_config_for of every embedding, into `out` (as long as
  // `embeddings`), with exactly the same results; faster for many, as each
  // learned anchor is read once per few photographs instead of once each.
  // Fastest for a multiple of kScoreBatch photographs.
  static constexpr std::size_t kScoreBatch = 32;
  void score_configs_for(std::span<const std::span<const float>> embeddings, std::span<grade::ScoreConfig> out) const;
  // The same with the learned vectors laid out once beforehand, for many
  // calls (`layout` made from this configuration).
  void score_configs_for(std::span<const std::span<const float>> embeddings, std::span<grade::ScoreConfig> out,
                         const class LearnedLayout& layout) const;

  bool operator==(const OrganizeConfig&) const = default;
};

// A configuration's learned centroids and anchors laid out for comparing
// many photographs with them (score_configs_for): made once for all the
// calls over one library, as the layout costs about one pass over them.
// It refers to the configuration, which must outlive it and stay unchanged.
class LearnedLayout {
 public:
  explicit LearnedLayout(const OrganizeConfig& config);
  ~LearnedLayout();
  LearnedLayout(const LearnedLayout&) = delete;
  LearnedLayout& operator=(const LearnedLayout&) = delete;

  struct Parts;
  const Parts& parts() const noexcept { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// One photograph handed to the organiser.
struct OrganizeInput {
  std::int64_t photo_id = 0;
  std::string pair_key;
  std::int64_t captured_at = 0;  // seconds; 0 when unknown
  std::optional<std::uint64_t> pixel_count;
  std::vector<float> embedding;
  std::optional<std::vector<float>> structure;
  std::optional<float> ev100;
  std::optional<float> exposure;  // model::ExifMeta::exposure: what a bracket steps through
  model::QualityMetrics quality;
  float sharpness = 0.0f;
  float aesthetic = 0.0f;
  bool aesthetic_measured = true;
  std::uint32_t closed_eyes = 0;  // faces whose eyes read as closed
};

// One scene: its key photograph and its members in capture order.
struct SceneOut {
  std::optional<std::int64_t> key_photo_id;
  std::vector<std::int64_t> members;
  bool operator==(const SceneOut&) const = default;
};

// One burst: its members best first, and the position of its scene.
struct BurstOut {
  std::vector<std::int64_t> members;
  std::size_t scene = 0;
  bool operator==(const BurstOut&) const = default;
};

// One exposure bracket: its members in capture order, and the position of
// its scene.
struct BracketOut {
  std::vector<std::int64_t> members;
  std::size_t scene = 0;
  bool operator==(const BracketOut&) const = default;
};

struct Organization {
  std::vector<SceneOut> scenes;         // in capture order
  std::vector<BurstOut> bursts;         // in capture order
  std::vector<BracketOut> brackets;     // in capture order
  std::vector<model::Verdict> verdicts; // one per input, in input order; never by_user
  bool operator==(const Organization&) const = default;
};

Organization organize(std::span<const OrganizeInput> inputs, const OrganizeConfig& config);

// The least exposure step between two frames of a bracket: two thirds of a
// stop, the finest bracket a camera offers that is not a mere nudge.
inline constexpr float kBracketStep = 2.0f / 3.0f;

// Whether two frames' exposures (model::ExifMeta::exposure) lie a bracket
// step apart: both known and finite and at least kBracketStep apart, read
// with the slack of the rounded values cameras record (f/4 to f/5 is a
// nominal two thirds but 0.64 stops; a half stop stays short of it).
bool bracket_step(std::optional<float> a, std::optional<float> b) noexcept;

}  // namespace lx_core::organize
