// Merging photographs: the merge set shared by the preview and the job, the
// spread the merge dialog suggests a panorama from, the live preview of the
// merge dialog, and the merge job that writes the
// merged picture as a 16-bit TIFF into "Quillmere-Stacks" beside the
// reference photo and takes it into the library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_image/stack/settings.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::state {
class AppState;
}

namespace quillmere_lib::commands {

// The photographs of a merge in merge order (capture time, those without
// one first, then pair key) and the position of the reference.
struct MergeSet {
  std::vector<lx_core::model::Photo> photos;
  std::size_t reference = 0;
};
std::expected<MergeSet, std::string> stack_set(const state::AppState& app, std::span<const std::int64_t> ids,
                                               lx_image::stack::merge::Mode mode, std::optional<std::int64_t> reference);

// A merge failure as the dialog shows it: trimmed, without "error: "
// prefixes, first letter upper-cased and one period at the end.
std::string merge_sentence(std::string_view text);

// Working memory of a merge job and the canvas limit it hands the merge.
struct MergePlan {
  std::uint64_t want_mb = 0;
  double canvas_mp = 0;
};
// `mp`: the reference's megapixels; `total_mp`: all photos' megapixels;
// `budget_mb`: the memory budget of the settings.
MergePlan merge_plan(lx_image::stack::merge::Mode mode, double mp, std::size_t photos, double total_mp,
                     std::uint64_t budget_mb);

// The merged file's base name "{stem}-{key}" or "{stem}-{key}-{n}" free in
// `folder` from `first_n` on (1 means the plain name): free when no file of
// that base name with a picture extension is there.
std::string free_base_name(const std::filesystem::path& folder, std::string_view stem, std::string_view key,
                           std::uint64_t& n);

// The crop edit a merged photo gets: the merge's crop when its width or
// height is below 0.999, else none.
std::optional<lx_core::model::Edit> crop_edit(std::int64_t photo_id, const std::optional<lx_image::stack::Crop>& crop);

// "stack_spread" {"photoIds", "previewId"}: how far the photos' cached
// previews step along from one to the next in merge order, as a fraction of
// the width (the median over neighbouring pairs, over kSpreadPairs of them
// spread evenly along a larger set); null when a preview is missing or
// unreadable, for fewer than two photos, or when no neighbours match.
// Given a "previewId" it stops as merge_preview does.
Reply stack_spread(Call& call);
inline constexpr std::size_t kSpreadPairs = 32;
// "merge_preview" {"photoIds", "mode", "settings", "reference", "previewId"}:
// the merge of the cached previews as a JPEG data URL with its size, crop,
// reference and the photos left out. A set of more than kPreviewFrames is
// previewed from that many of its frames, the reference and others spread
// evenly along the merge order, and "left_out" names only frames of those
// (panorama and mosaic take every frame, and a large set of theirs is
// refused for its memory); the job merges every frame. A preview given a
// "previewId" (a number the page chooses) can be stopped with
// "cancel_merge_preview": it then stops at its next frame and answers
// kPreviewStopped. Without an id it runs to its end.
Reply merge_preview(Call& call);
inline constexpr std::size_t kPreviewFrames = 16;
// "cancel_merge_preview" {"previewId"}: stops the previews (and spreads)
// running under that id. A stop that overtakes its preview on the way (the commands run
// side by side) is kept for it, the last few of them, so the preview stops
// as soon as it starts; an id never used again costs nothing else.
Reply cancel_merge_preview(Call& call);
// What a stopped preview answers (an error the page drops: it asked for it
// to stop).
inline constexpr std::string_view kPreviewStopped = "The preview was stopped.";
// The previews with an id that are running now.
std::size_t previews_running();
// "merge_photos" {"photoIds", "mode", "settings", "reference"}: starts the
// "merging" job and answers its id. A set whose frames would outgrow the
// memory budget is refused before the job starts (see merge_over_budget).
Reply merge_photos(Call& call);

// The refusal of a merge job whose share of memory kept for every frame
// until the end outgrows the budget, or nothing: median keeps a 16-bit copy
// of every frame (7 bytes a pixel), exposure fusion's hold on movement a
// float per 16 pixels of each, and these may take the whole budget (the job
// waits to run alone); the stitcher's layout keeps each frame's reduced
// copy, points and patches and what it found for every pair of frames,
// which may take half of it (the half the panorama's canvas is planned
// with). `mp` is the reference's megapixels. The text says how many fit:
// "Too many photos for this merge: {n} would need about {m} MB, and the
// memory budget has room for {k}."
std::optional<std::string> merge_over_budget(lx_image::stack::merge::Mode mode, const lx_image::stack::Settings& settings,
                                             std::uint32_t width, std::uint32_t height, std::size_t count,
                                             std::uint64_t budget_mb);

}  // namespace quillmere_lib::commands
