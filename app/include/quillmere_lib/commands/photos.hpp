// The photo list: every photograph of the active library in one reply,
// with what the grid, the viewer, the filters and the cull review need; or,
// asked with "since" or "limit", what changed since a version the page
// holds, in windows of at most "limit" changes.
//
// The version is a text the page sends back as it got it: the catalogue's
// change epoch, the basis of the scores (a digest of the score settings,
// learned ones included, and of the defined labels) and the last change
// number answered. Changes are counted by the catalogue (photo_changes):
// a grade, a label, an edit, an export or any write to a photo row gives
// that photo the next number, so a reply costs what changed since, not the
// size of the library. When the version no longer applies (another
// catalogue, or a score basis that moved, which can change every row's
// score) the reply starts over from nothing and says so ("reset").
//
// A photograph whose every change since the page last held the whole list
// was of its verdict (a grade, its clearing, the organiser's verdicts) or
// of its labels comes as its verdict alone (VerdictColumns), with its
// labels when they changed, rather than as a whole row: after a grade or a
// label given to a whole library, and after its undo, that is every
// photograph, and the whole rows were some 60 MB of reply that the page
// already held but for their grades or labels. So a version also names the
// change number up to which the page held the whole list: the last one of
// a reply that ended a sync, else that of the version it was asked with
// (a sync's windows leave a photograph changed again meanwhile to the
// later window, which may then be the first to bring its row).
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

// What clearing a hand-set grade brings back, as the list then shows it:
// the organiser's grade kept beneath it, or the automatic grade of the score
// (none for a photo neither measured nor analysed), for each row of a
// windowed reply graded by hand, as columns: entry k of `id`, `grade` and
// `reason` is one photograph, `grade` and `reason` indices into `texts`,
// whose entry 0 is null. After a grade given to a whole library every row
// has one: as a record each they were some 50 bytes a row of the reply and
// an object a row on the page; as columns the page reads them straight into
// its table.
struct AppGradeColumns {
  std::vector<std::optional<std::string>> texts{std::nullopt};
  std::vector<std::int64_t> id;
  std::vector<std::uint32_t> grade;
  std::vector<std::uint32_t> reason;
  bool operator==(const AppGradeColumns&) const = default;
};

// The rows of a windowed reply, a column per field of PhotoDto (same names,
// same meaning), entry k of every column being one photograph. A reply of
// 20,000 rows as objects is some 600 bytes a row, more than half of it
// keys, and the page parses it into 20,000 objects with their strings;
// as columns it is a fraction of the text and parses into a few dozen
// arrays and two long texts, which is what lets the page read a library of
// half a million photographs without its memory spiking. So:
// - the texts that repeat (folders, cameras, lenses, reasons, grades, edit
//   sources, the folder part of a pair key) are indices into `texts`,
//   whose entry 0 is null; `formats` and `labels` index `format_lists` and
//   `label_lists`, whose entry 0 is the empty list;
// - a pair key is split at its last "/": the part before it is `key_dir`
//   (0 when there is no "/"), the rest is a span of `key_names`, all the
//   rows' rests joined in row order, `key_lengths` long each; the own
//   names are spans of `names` likewise. Lengths count UTF-16 code units,
//   as the page's strings do, of the text as written (ill-formed bytes
//   become U+FFFD);
// - flags (`has_raw`, `graded_by_user`, `has_edit`, `exported`,
//   `faces_known`) are 0 or 1.
struct PhotoColumns {
  std::vector<std::optional<std::string>> texts{std::nullopt};
  std::vector<std::vector<std::string>> format_lists{{}};
  std::vector<std::vector<std::uint32_t>> label_lists{{}};
  std::vector<std::int64_t> id;
  std::vector<std::uint32_t> key_dir;
  std::string key_names;
  std::vector<std::uint32_t> key_lengths;
  std::string names;
  std::vector<std::uint32_t> name_lengths;
  std::vector<std::uint32_t> folder;
  std::vector<std::uint8_t> has_raw;
  std::vector<std::uint32_t> formats;
  std::vector<std::optional<std::int64_t>> captured_at;
  std::vector<std::uint32_t> camera;
  std::vector<std::uint32_t> lens;
  std::vector<std::uint32_t> width;
  std::vector<std::uint32_t> height;
  std::vector<std::optional<float>> sharpness;
  std::vector<std::optional<float>> aesthetic;
  std::vector<float> quality_score;
  std::vector<std::uint32_t> ingest_state;
  std::vector<std::uint32_t> grade;
  std::vector<std::uint8_t> graded_by_user;
  std::vector<std::uint32_t> verdict_reason;
  std::vector<std::uint8_t> has_edit;
  std::vector<std::uint32_t> edit_source;
  std::vector<std::uint8_t> exported;
  std::vector<std::uint64_t> faces;
  std::vector<std::uint8_t> faces_known;
  std::vector<std::uint32_t> closed_eyes;
  std::vector<std::uint32_t> labels;

  bool operator==(const PhotoColumns&) const = default;
};

// The rows as columns, in their order.
PhotoColumns photo_columns(const std::vector<PhotoDto>& rows);

// The verdicts of a windowed reply's photographs that changed in nothing
// else but their labels, as columns: entry k of `id`, `grade`,
// `graded_by_user` and `verdict_reason` is one photograph, with the
// meaning of those fields of PhotoDto; `grade` and `verdict_reason` are
// indices into `texts`, whose entry 0 is null. `labels` is either empty
// (no photograph's labels changed) or one index into `label_lists` per
// photograph (entry 0 the empty list), as in PhotoColumns.
struct VerdictColumns {
  std::vector<std::optional<std::string>> texts{std::nullopt};
  std::vector<std::vector<std::uint32_t>> label_lists{{}};
  std::vector<std::int64_t> id;
  std::vector<std::uint32_t> grade;
  std::vector<std::uint8_t> graded_by_user;
  std::vector<std::uint32_t> verdict_reason;
  std::vector<std::uint32_t> labels;
  bool operator==(const VerdictColumns&) const = default;
};

// The verdict fields of the rows as columns, in their order, and their
// labels when `with_labels`.
VerdictColumns verdict_columns(const std::vector<PhotoDto>& rows, bool with_labels);

// The reply to "list_photos" asked with "since" or "limit".
struct PhotoChanges {
  std::string version;          // to send as "since" next
  bool reset = false;           // the page's copy is void: these rows start it again
  bool more = false;            // changes remain after `version`: ask again with it
  // On a reply that starts the list again: how many photographs the library
  // held as the listing began, so the page can make room for the whole list
  // once (photographs added or removed between the windows make the list
  // end up longer or shorter). None on the replies after it.
  std::optional<std::uint64_t> total;
  PhotoColumns photos;                   // changed or new rows, in no particular order
  std::vector<std::int64_t> removed;     // ids of photographs no longer in the library
  VerdictColumns verdicts;               // photographs changed in their verdict or labels alone, in no particular order
  AppGradeColumns app_grades;            // for each row of `photos` and `verdicts` graded by hand
  bool operator==(const PhotoChanges&) const = default;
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

// A digest of what every row's score and labels depend on beyond the row
// itself: the score configuration (base and learned) and which of the
// label ids handed out (up to `label_seq`) are no longer defined.
std::uint64_t listing_basis(const lx_core::organize::OrganizeConfig& organize,
                            const std::vector<lx_core::settings::PhotoLabel>& labels, std::uint32_t label_seq);

// "list_photos": without arguments every photo of the active library as a
// JSON array of PhotoDto; with "since" (a version, or null for the start)
// or "limit" (changes per reply, at least 1) a PhotoChanges. Either fails
// with the error convention's sentence of the first failed read.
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

template <>
struct lx_core::json::Describe<quillmere_lib::commands::AppGradeColumns> {
  using D = quillmere_lib::commands::AppGradeColumns;
  static constexpr std::string_view name = "AppGradeColumns";
  static constexpr auto fields = std::tuple{
      json::field("texts", &D::texts),
      json::field("id", &D::id),
      json::field("grade", &D::grade),
      json::field("reason", &D::reason),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::PhotoColumns> {
  using D = quillmere_lib::commands::PhotoColumns;
  static constexpr std::string_view name = "PhotoColumns";
  static constexpr auto fields = std::tuple{
      json::field("texts", &D::texts),
      json::field("format_lists", &D::format_lists),
      json::field("label_lists", &D::label_lists),
      json::field("id", &D::id),
      json::field("key_dir", &D::key_dir),
      json::field("key_names", &D::key_names),
      json::field("key_lengths", &D::key_lengths),
      json::field("names", &D::names),
      json::field("name_lengths", &D::name_lengths),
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

template <>
struct lx_core::json::Describe<quillmere_lib::commands::VerdictColumns> {
  using D = quillmere_lib::commands::VerdictColumns;
  static constexpr std::string_view name = "VerdictColumns";
  static constexpr auto fields = std::tuple{
      json::field("texts", &D::texts),
      json::field("label_lists", &D::label_lists),
      json::field("id", &D::id),
      json::field("grade", &D::grade),
      json::field("graded_by_user", &D::graded_by_user),
      json::field("verdict_reason", &D::verdict_reason),
      json::field("labels", &D::labels),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::PhotoChanges> {
  using D = quillmere_lib::commands::PhotoChanges;
  static constexpr std::string_view name = "PhotoChanges";
  static constexpr auto fields = std::tuple{
      json::field("version", &D::version),
      json::field("reset", &D::reset),
      json::field("more", &D::more),
      json::field("total", &D::total),
      json::field("photos", &D::photos),
      json::field("removed", &D::removed),
      json::field("verdicts", &D::verdicts),
      json::field("app_grades", &D::app_grades),
  };
};
