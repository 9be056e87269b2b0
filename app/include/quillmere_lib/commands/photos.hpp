// The photo list: every photograph of the active library in one reply,
// with what the grid, the viewer, the filters and the cull review need.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/organize.hpp"
#include "lx_core/settings/labels.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// One row of the photo list, written with its fields in this order.
struct PhotoDto {
  std::int64_t id = 0;
  std::string pair_key;              // identity only: its stem is lower-cased
  std::string name;                  // the photograph's own name (model::own_name)
  std::string folder;                // the JPEG's folder, else the RAW's; "" when neither has one
  bool has_raw = false;
  std::vector<std::string> formats;  // RAW then JPEG extension, upper-cased
  std::optional<std::int64_t> captured_at;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<float> sharpness;
  std::optional<float> aesthetic;
  float quality_score = 0.0f;
  std::uint32_t ingest_state = 0;
  std::optional<lx_core::model::Grade> grade;
  bool graded_by_user = false;
  std::optional<std::string> verdict_reason;
  bool has_edit = false;
  std::optional<lx_core::model::EditSource> edit_source;
  bool exported = false;
  std::uint64_t faces = 0;
  bool faces_known = false;
  std::uint32_t closed_eyes = 0;
  std::vector<std::uint32_t> labels;

  bool operator==(const PhotoDto&) const = default;
};

// Everything one listing reads, each read once in bulk.
struct PhotoListSources {
  std::vector<lx_core::catalog::GridPhoto> rows;  // in grid order
  std::vector<lx_core::model::Verdict> verdicts;
  std::vector<std::pair<std::int64_t, lx_core::model::EditSource>> edits;
  std::set<std::int64_t> exported;
  std::vector<lx_core::settings::PhotoLabel> defined_labels;
  std::vector<std::pair<std::int64_t, std::uint32_t>> label_assignments;  // in the catalogue's order
  lx_core::organize::OrganizeConfig organize;
};

// The rows of the list, one per grid row in its order. Labels not defined
// are left out; a photo without a verdict gets the automatic grade of its
// score only when it was analysed. A pure function.
std::vector<PhotoDto> photo_rows(const PhotoListSources& sources);

// Whether the grid rows must carry embeddings for the score: only when the
// organiser holds learned kinds or learned offsets.
bool score_needs_embeddings(const lx_core::organize::OrganizeConfig& organize);

// "list_photos": every photo of the active library as a JSON array of
// PhotoDto, or the error convention's sentence of the first failed read.
Reply list_photos(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::PhotoDto> {
  using D = quillmere_lib::commands::PhotoDto;
  static constexpr std::string_view name = "PhotoDto";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),
      json::field("pair_key", &D::pair_key),
      json::field("name", &D::name),
      json::field("folder", &D::folder),
      json::field("has_raw", &D::has_raw),
      json::field("formats", &D::formats),
      json::field("captured_at", &D::captured_at),
      json::field("camera", &D::camera),
      json::field("lens", &D::lens),
      json::field("width", &D::width),
      json::field("height", &D::height),
      json::field("sharpness", &D::sharpness),
      json::field("aesthetic", &D::aesthetic),
      json::field("quality_score", &D::quality_score),
      json::field("ingest_state", &D::ingest_state),
      json::field("grade", &D::grade),
      json::field("graded_by_user", &D::graded_by_user),
      json::field("verdict_reason", &D::verdict_reason),
      json::field("has_edit", &D::has_edit),
      json::field("edit_source", &D::edit_source),
      json::field("exported", &D::exported),
      json::field("faces", &D::faces),
      json::field("faces_known", &D::faces_known),
      json::field("closed_eyes", &D::closed_eyes),
      json::field("labels", &D::labels),
  };
};
