// What style learning has learned, as the page sees and manages it, and
// what it proposes for photographs: the style store's sessions and samples
// in the application state, the records of their pairs, and the match of a
// photograph against them.
//
// Every body answers a store or catalogue failure through the error
// convention; an id that names no row is no error, nothing changes and the
// reply is null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/style_store.hpp"
#include "lx_image/learn.hpp"
#include "lx_image/learn/style.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::state {
class AppState;
}

namespace quillmere_lib::commands {

struct StyleSessionDto {
  std::int64_t id = 0;
  std::string name;
  std::string source_dir;
  std::int64_t learned_at = 0;
  std::uint64_t pairs = 0;
  std::uint64_t reliable = 0;
  float median_rmse = 0.0f;
  std::vector<std::string> tags;
  bool elements = true;
  bool enabled = true;
  bool library = false;
  std::uint64_t stale = 0;  // of an enabled session: records unreadable or fitted by an older fitter
};

struct StylePairDto {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::string source;    // the file's name
  std::string finished;  // the file's name
  bool reliable = false;
  float rmse = 0.0f;
  std::vector<std::string> tags;
  std::optional<float> crop_pct;  // share of the source frame kept, percent
  std::optional<float> angle_deg;
  float peak_correlation = 0.0f;
  std::optional<lx_core::model::EditParams> fitted_edit;
  std::optional<std::string> rejected;
};

struct StyleKnowledgeDto {
  lx_image::learn::style::StyleSummary summary;
  std::vector<StyleSessionDto> sessions;
  std::vector<StylePairDto> pairs;
};

struct StyleMatchDto {
  lx_core::model::EditParams params;
  std::vector<std::string> matched_tags;
  std::uint64_t samples = 0;
  bool fallback = false;
  std::vector<std::string> photo_tags;
  std::uint64_t stale = 0;
};

struct StyleCoverageDto {
  std::vector<std::string> covered;
  std::vector<std::string> missing;
  std::uint64_t samples = 0;  // reliable samples of enabled sessions
  bool analysed = false;
};

struct PairCandidateDto {
  std::string source;
  std::string finished;
  bool has_sibling = false;
  bool source_is_raw = false;
};

struct AppliedEditDto {
  std::int64_t photo_id = 0;
  std::optional<lx_core::model::EditParams> before;
  lx_core::model::EditParams after;
};

// ---- shared by the style commands and the propagation's learned style ----

// The photograph's first six keywords (none when they cannot be read) and
// its tones (0.01, 0.2, 0.9 when unmeasured).
lx_core::style_store::StyleTarget style_target(const lx_core::catalog::Catalog& catalog,
                                               const lx_core::model::Photo& photo);
// The records of the enabled sessions' samples with those ids (every one
// when none are given), in store order; unreadable records and a failed
// read are left out.
std::vector<lx_image::learn::PairRecord> records_from(const lx_core::style_store::StyleStore& store,
                                                      std::optional<std::span<const std::int64_t>> ids);
// One weight per record: the chosen weight of the sample of the record's
// source, else 1.
std::vector<float> weights_for(const lx_core::style_store::StyleStore& store,
                               const lx_core::style_store::StyleChoice& choice,
                               std::span<const lx_image::learn::PairRecord> records);
// `edit` with the black point fitted on the photograph's proxy at a 256
// pixel long edge; unchanged without a proxy.
lx_core::model::EditParams with_black_point(state::AppState& state, std::int64_t photo_id,
                                            lx_core::model::EditParams edit, const lx_core::model::Photo& photo);

// ---- commands ---------------------------------------------------------------

// "learned_style_available": whether any session, enabled or not, holds a
// reliable sample.
Reply learned_style_available(Call& call);
// "set_style_session_enabled" {"id", "enabled"}: switches a session's
// samples into or out of every reading; they stay stored.
Reply set_style_session_enabled(Call& call);
// "forget_style_session" {"id"}: the session and its samples.
Reply forget_style_session(Call& call);
// "forget_style_pair" {"id"}: one sample.
Reply forget_style_pair(Call& call);
// "clear_learned_style": every session and sample.
Reply clear_learned_style(Call& call);
// "style_sessions": StyleKnowledgeDto, after moving the active library's
// older learned pairs into the store once (only when every one was stored
// are they cleared from the catalogue).
Reply style_sessions(Call& call);
// "style_for_photo" {"photoId"}: StyleMatchDto, the learned style solved
// for the photograph; nothing is stored.
Reply style_for_photo(Call& call);
// "style_coverage" {"photoId"}: StyleCoverageDto.
Reply style_coverage(Call& call);
// "learn_style" {"sourceDir", "finalsDir", "sessionName", "skipElements"}:
// finds the pairs (refusing none) and starts the "learning-style" job that
// fits every pair and stores it in a session of the style store; its id.
Reply learn_style(Call& call);
// "discover_style_pairs" {"sourceDir", "finalsDir"}: the pairs learning
// would find there (a blank finals folder counts as none), without opening
// any image.
Reply discover_style_pairs(Call& call);
// "apply_learned_style" {"photoIds" or null, "overwrite"}: the learned
// style stored as a propagated edit of each photograph; AppliedEditDto for
// each one written, in catalogue order.
Reply apply_learned_style(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::StyleSessionDto> {
  using D = quillmere_lib::commands::StyleSessionDto;
  static constexpr std::string_view name = "StyleSessionDto";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),           json::field("name", &D::name),
      json::field("source_dir", &D::source_dir), json::field("learned_at", &D::learned_at),
      json::field("pairs", &D::pairs),     json::field("reliable", &D::reliable),
      json::field("median_rmse", &D::median_rmse), json::field("tags", &D::tags),
      json::field("elements", &D::elements), json::field("enabled", &D::enabled),
      json::field("library", &D::library), json::field("stale", &D::stale),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::StylePairDto> {
  using D = quillmere_lib::commands::StylePairDto;
  static constexpr std::string_view name = "StylePairDto";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),
      json::field("session_id", &D::session_id),
      json::field("source", &D::source),
      json::field("finished", &D::finished),
      json::field("reliable", &D::reliable),
      json::field("rmse", &D::rmse),
      json::field("tags", &D::tags),
      json::field("crop_pct", &D::crop_pct),
      json::field("angle_deg", &D::angle_deg),
      json::field("peak_correlation", &D::peak_correlation),
      json::field("fitted_edit", &D::fitted_edit),
      json::field("rejected", &D::rejected),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::StyleKnowledgeDto> {
  using D = quillmere_lib::commands::StyleKnowledgeDto;
  static constexpr std::string_view name = "StyleKnowledgeDto";
  static constexpr auto fields = std::tuple{
      json::field("summary", &D::summary),
      json::field("sessions", &D::sessions),
      json::field("pairs", &D::pairs),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::StyleMatchDto> {
  using D = quillmere_lib::commands::StyleMatchDto;
  static constexpr std::string_view name = "StyleMatchDto";
  static constexpr auto fields = std::tuple{
      json::field("params", &D::params),     json::field("matched_tags", &D::matched_tags),
      json::field("samples", &D::samples),   json::field("fallback", &D::fallback),
      json::field("photo_tags", &D::photo_tags), json::field("stale", &D::stale),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::StyleCoverageDto> {
  using D = quillmere_lib::commands::StyleCoverageDto;
  static constexpr std::string_view name = "StyleCoverageDto";
  static constexpr auto fields = std::tuple{
      json::field("covered", &D::covered),
      json::field("missing", &D::missing),
      json::field("samples", &D::samples),
      json::field("analysed", &D::analysed),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::PairCandidateDto> {
  using D = quillmere_lib::commands::PairCandidateDto;
  static constexpr std::string_view name = "PairCandidateDto";
  static constexpr auto fields = std::tuple{
      json::field("source", &D::source),
      json::field("finished", &D::finished),
      json::field("has_sibling", &D::has_sibling),
      json::field("source_is_raw", &D::source_is_raw),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::AppliedEditDto> {
  using D = quillmere_lib::commands::AppliedEditDto;
  static constexpr std::string_view name = "AppliedEditDto";
  static constexpr auto fields = std::tuple{
      json::field("photo_id", &D::photo_id),
      json::field("before", &D::before),
      json::field("after", &D::after),
  };
};
