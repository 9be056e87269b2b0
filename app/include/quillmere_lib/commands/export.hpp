// The export commands: exporting photographs as a job, its result, where
// the export dialog opens, and the previews the export view shows while an
// export is set up (file names, the watermark, the size estimate).
//
// The export job plans every photograph's name before it develops a pixel:
// the file name from the naming template, the label folders, clash-free
// names (each takes what is free after every name before it in the list).
// That plan is compact (the id, the name, the folders); the photograph's
// row, edit and tags are read when its turn comes, and its files looked
// for then, so a whole archive starts writing at once and holds in memory
// only what is under way.
// It never replaces a source photograph and never writes outside the
// destination: a planned path that names a catalogued photograph's file
// counts as taken, every path must lie under the destination folder, and
// files and copies are written to a temporary beside their name and then
// renamed, so no half file ever stands under a final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_core/naming.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/export_options.hpp"
#include "lx_core/settings/codec.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/registry.hpp"
#include "quillmere_lib/state/style_lessons.hpp"

namespace quillmere_lib::commands {

inline constexpr std::string_view kExportKind = "export";

// The label sub-folders of each photograph: photo id -> folder texts. In
// JSON an object whose keys are the ids in decimal.
struct Subdirs {
  std::map<std::int64_t, std::vector<std::string>> by_photo;
  bool operator==(const Subdirs&) const = default;
};

// The one argument "req" of export_photos (snake_case keys; an object or an
// array of at most eight values in this order).
struct ExportRequest {
  std::vector<std::int64_t> photo_ids;
  std::string dest_dir;
  std::optional<std::string> dest_file;
  bool sequence_prefix = false;
  std::optional<lx_core::settings::ExportOptions> options;
  Subdirs subdirs;
  lx_core::naming::FileNaming naming;
  bool overwrite = true;
};

// One photograph's plan.
struct Plan {
  lx_core::model::Photo photo;
  lx_core::model::EditParams edit;
  std::vector<std::string> keywords;
  std::string name;                           // the output file's name
  std::filesystem::path output;               // the first folder joined with the name, or dest_file
  std::vector<std::filesystem::path> folders;  // the first receives the file, the others a copy
  std::optional<std::string> edit_text;       // the stored edit's JSON as read, for the export record
  std::optional<lx_core::model::Grade> grade;
};

// The names of an export, planned over its whole list (plan_names).
struct NamePlan {
  struct Named {
    std::int64_t id = 0;
    std::uint32_t folders = 0;  // its folder list in `folder_lists`
    std::uint32_t name_size = 0;
    std::size_t name_start = 0;  // its name's place in `names`
  };
  std::vector<Named> photos;                                // request order, ids of no photograph left out
  std::vector<std::vector<std::filesystem::path>> folder_lists;  // each distinct list once
  std::string names;                                        // every clash-free name, one after the other
  std::optional<std::filesystem::path> file;                // dest_file, the one output when given
  double largest_mp = 0.0;  // the largest catalogued size among the photographs, in megapixels

  std::string_view name(std::size_t i) const { return std::string_view(names).substr(photos[i].name_start, photos[i].name_size); }
  const std::vector<std::filesystem::path>& folders(std::size_t i) const { return folder_lists[photos[i].folders]; }
  // Plan::output of the i-th photograph.
  std::filesystem::path output(std::size_t i) const { return file ? *file : folders(i).front() / name(i); }
};

// What planning needs besides the request.
struct PlanInputs {
  const lx_core::catalog::Catalog& catalog;
  const ExportRequest& request;
  const lx_core::settings::ExportOptions& options;
  const lx_core::settings::AppSettings& settings;      // the starting edit's camera look
  const std::map<std::int64_t, lx_core::model::Grade>& grades;  // empty when ratings are off
  std::function<bool()> cancelled;
};

// The plans of the request's photographs in request order (ids the
// catalogue does not hold are left out but keep their place in the
// numbering). Creates every folder of every plan. Fails with the cancel
// error, a catalogue error, an i/o error naming a folder, or a refusal of
// the request (a relative or empty destination, an output file for several
// photographs, an output file that is a source photograph, a name whose
// every number is taken, a path outside the destination).
lx_core::Result<std::vector<Plan>> plan_exports(const PlanInputs& in);

// plan_exports' names and folders alone, read from each photograph's
// naming facts (Catalog::each_naming); makes every folder and fails as
// plan_exports does. Cancelled within a few thousand photographs.
lx_core::Result<NamePlan> plan_names(const PlanInputs& in);

// The whole plan of the named photograph `i`, read now: its row, edit,
// keywords and grade. Nothing when the catalogue no longer holds it.
lx_core::Result<std::optional<Plan>> plan_of(const PlanInputs& in, const NamePlan& names, std::size_t i);
// The same around its row, read already (the export looks for a
// photograph's files before it reads the rest).
lx_core::Result<Plan> plan_of(const PlanInputs& in, const NamePlan& names, std::size_t i, lx_core::model::Photo row);

// The request's destination read as every path a command is sent is
// (read_path): dest_file when it is given (a "file"), else dest_dir (an
// "export folder"). Answers the request with both in their one spelling.
// Errors: "choose a folder to export to" without either, "an export to one
// named file takes one photograph, not {n}", and those of read_path.
lx_core::Result<void> read_destination(ExportRequest& req);

// A label folder name cleaned for any file system: " * / : < > ? \ | and
// control characters become blanks, white space and full stops trimmed
// from both ends; a reserved device name gets "_" (con -> con_). Nothing
// when no name is left.
std::optional<std::string> safe_folder(std::string_view name);

// What the naming template takes as a photograph's name: its own name (the
// file's stem as written, model::Photo::name), or "photo" when it has none.
std::string name_basis(std::string own_name);

// The extension of a format's files: jpg, png, tif, webp.
std::string_view extension_of(lx_core::settings::ExportFormat format);

// The options an export or estimate uses when the page sends none: the
// saved export options, a saved JPEG quality of exactly 95 replaced by the
// older top-level export_quality.
lx_core::settings::ExportOptions saved_export_options(const lx_core::settings::AppSettings& settings);

// The megapixels one photograph's export works at, which its memory is
// booked by: those of the reduced frame when its source is decoded straight
// to the delivered size and is never whole in memory
// (lx_image::exports::reduced_decode; nothing is then enlarged), else the
// photograph's own, enlarged by `factor` each way.
double working_megapixels(const Plan& plan, const lx_core::settings::ExportOptions& options, float factor = 1.0f);
// working_megapixels at most, for every photograph of a list at once
// without opening its files: the largest catalogued size (never less than a
// reduced frame, which is smaller than its source), enlarged by `factor`.
double largest_working_megapixels(const NamePlan& names, float factor = 1.0f);

// How many photographs an export renders at once: one with an upscaler;
// otherwise as many as the memory budget (less 64 MB) holds at
// ceil(max(36 MB per megapixel of the largest, 200 MB)) each, at least 1,
// and at most half the cores (at least 2) and 8.
std::uint32_t photos_at_once(double largest_mp, unsigned cores, std::uint64_t budget_mb, bool upscaling);

// Stores each written photograph as a sample of the library's own style
// session (source "library:{id}"): its source, the written file, the pair
// record of its known edit, its first six keywords and its tone statistics.
// Photographs without tone statistics or files are passed over; failures
// are logged ("this export taught the style nothing: {}", "{} taught the
// style nothing: {}") and never fail the export.
// `written(k)` is the k-th of `count` written photographs' plan, nothing
// when it can no longer be read (it is passed over); each is read when its
// turn comes, so what is held is one batch of samples, stored in order
// kTeachBatch to a transaction. Once `cancelled` says so, no more is read
// or stored; what was stored stays.
inline constexpr std::size_t kTeachBatch = 256;
void teach_from_exports(std::size_t count, const std::function<std::optional<Plan>(std::size_t)>& written,
                        const state::LibraryInfo& library, const lx_core::catalog::Catalog& catalog,
                        state::StyleLessons& lessons, const std::function<bool()>& cancelled = {});

// ---- commands -------------------------------------------------------------

// "export_photos" {"req"}: remembers the destination folder and starts the
// "export" job; answers its id.
Reply export_photos(Call& call);
// "export_result" {"jobId"}: {"files", "folder"} of a finished export that
// wrote at least one file, else null.
Reply export_result(Call& call);
// "export_start_dir": the folder an export dialog opens in, or null.
Reply export_start_dir(Call& call);
// "preview_names" {"photoIds", "naming", "options", "sequencePrefix"}.
Reply preview_names(Call& call);
// "watermark_thumb" {"path", "maxPx"}: PNG bytes.
Reply watermark_thumb(Call& call);
// "watermark_preview" {"watermark", "photoId", "longEdge"}: JPEG bytes.
Reply watermark_preview(Call& call);
// "estimate_export_size" {"photoIds", "options"}.
Reply estimate_export_size(Call& call);

}  // namespace quillmere_lib::commands

// Subdirs: an object of photo ids (decimal keys) to lists of folder texts.
template <>
struct lx_core::json::Codec<quillmere_lib::commands::Subdirs> {
  static void write(Writer& w, const quillmere_lib::commands::Subdirs& s);
  static Status read(const Value& v, quillmere_lib::commands::Subdirs& out);
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::ExportRequest> {
  using R = quillmere_lib::commands::ExportRequest;
  static constexpr std::string_view name = "ExportRequest";
  static constexpr auto fields = std::tuple{
      json::field("photo_ids", &R::photo_ids).req(),
      json::field("dest_dir", &R::dest_dir).req(),
      json::field("dest_file", &R::dest_file),
      json::field("sequence_prefix", &R::sequence_prefix),
      json::field("options", &R::options),
      json::field("subdirs", &R::subdirs),
      json::field("naming", &R::naming),
      json::field("overwrite", &R::overwrite),
  };
};

template <>
struct lx_core::json::Codec<quillmere_lib::commands::ExportRequest>
    : lx_core::settings::codec::RecordOrArray<quillmere_lib::commands::ExportRequest> {};
