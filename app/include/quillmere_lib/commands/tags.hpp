// Keywords: the local keyword pass and its commands, cloud keywords, and
// the read-only keyword queries.
//
// Local keywords come from the zero-shot tagger over the embeddings the
// analysis stored, on one scale for the whole library: a keyword's sigma
// against the library's calibration (or, with fewer than 8 matching
// photographs, against the photograph's own scores). The same scale serves
// the pass that stores them and the queries that explain them. Cloud
// keywords come from the outside vision service, with the user's own key,
// which never leaves the job but inside the one request header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/json_record.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/tags.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

inline constexpr std::string_view kTaggingKind = "tagging";
inline constexpr std::string_view kCloudTaggingKind = "cloud-tagging";

// Tags every matching photograph (only those without local keywords when
// `only_untagged`) with local keywords, in the job stage "keywords". Fails
// with the job's cancellation (checked before each photograph), a catalogue
// error, or a message saying why no photograph can be tagged; keywords
// already written stay.
lx_core::Result<void> tag_local_pass(const std::shared_ptr<lx_core::catalog::Catalog>& catalog,
                                     const lx_ml::models::ModelRoots& roots, const lx_core::jobs::JobCtx& ctx,
                                     bool only_untagged);
// The pass at the end of another job: any failure is only logged, so the
// calling job's own outcome stands.
void auto_tag(const std::shared_ptr<lx_core::catalog::Catalog>& catalog, const lx_ml::models::ModelRoots& roots,
              const lx_core::jobs::JobCtx& ctx, bool only_untagged);

// "tag_photos_local": a "tagging" job re-tagging the whole library.
Reply tag_photos_local(Call& call);

// "tag_photos_cloud": a "cloud-tagging" job sending each keeper without
// cloud keywords to the vision service. While one runs for the library, a
// second call answers the running job's id instead of starting another.
Reply tag_photos_cloud(Call& call);

// The read-only queries.
Reply tag_vocabulary(Call& call);
Reply tag_counts(Call& call);
Reply photos_by_tag(Call& call);
Reply get_tags(Call& call);
Reply tag_scores(Call& call);
Reply tag_keyword_report(Call& call);

struct TagCountDto {
  std::string tag;
  std::int64_t photos = 0;
};
struct TagDto {
  std::string tag;
  float confidence = 0.0f;
  std::string source;  // "local" or "cloud"
};
struct TagScoreDto {
  std::string tag;
  float cos = 0.0f;
  float sigma = 0.0f;
};
struct TagScoresDto {
  std::vector<TagScoreDto> scores;
  std::uint64_t calibrated_on = 0;
  float min_sigma = 0.0f;
};
struct KeywordReportDto {
  std::vector<lx_ml::tags::KeywordStat> keywords;
  std::uint64_t photos = 0;
};

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::TagCountDto> {
  using D = quillmere_lib::commands::TagCountDto;
  static constexpr std::string_view name = "TagCountDto";
  static constexpr auto fields = std::tuple{json::field("tag", &D::tag), json::field("photos", &D::photos)};
};
template <>
struct lx_core::json::Describe<quillmere_lib::commands::TagDto> {
  using D = quillmere_lib::commands::TagDto;
  static constexpr std::string_view name = "TagDto";
  static constexpr auto fields = std::tuple{json::field("tag", &D::tag), json::field("confidence", &D::confidence),
                                            json::field("source", &D::source)};
};
template <>
struct lx_core::json::Describe<quillmere_lib::commands::TagScoreDto> {
  using D = quillmere_lib::commands::TagScoreDto;
  static constexpr std::string_view name = "TagScoreDto";
  static constexpr auto fields =
      std::tuple{json::field("tag", &D::tag), json::field("cos", &D::cos), json::field("sigma", &D::sigma)};
};
template <>
struct lx_core::json::Describe<quillmere_lib::commands::TagScoresDto> {
  using D = quillmere_lib::commands::TagScoresDto;
  static constexpr std::string_view name = "TagScoresDto";
  static constexpr auto fields = std::tuple{json::field("scores", &D::scores),
                                            json::field("calibrated_on", &D::calibrated_on),
                                            json::field("min_sigma", &D::min_sigma)};
};
template <>
struct lx_core::json::Describe<lx_ml::tags::KeywordStat> {
  using D = lx_ml::tags::KeywordStat;
  static constexpr std::string_view name = "KeywordStat";
  static constexpr auto fields = std::tuple{json::field("tag", &D::keyword), json::field("mean_sigma", &D::mean_sigma),
                                            json::field("hits", &D::hits)};
};
template <>
struct lx_core::json::Describe<quillmere_lib::commands::KeywordReportDto> {
  using D = quillmere_lib::commands::KeywordReportDto;
  static constexpr std::string_view name = "KeywordReportDto";
  static constexpr auto fields =
      std::tuple{json::field("keywords", &D::keywords), json::field("photos", &D::photos)};
};
