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

// "stack_spread" {"photoIds"}: how far the photos' cached previews step
// along from one to the next in merge order, as a fraction of the width
// (the median over neighbouring pairs); null when a preview is missing or
// unreadable, for fewer than two photos, or when no neighbours match.
Reply stack_spread(Call& call);
// "merge_preview" {"photoIds", "mode", "settings", "reference"}: the merge of
// the cached previews as a JPEG data URL with its size, crop, reference and
// the photos left out.
Reply merge_preview(Call& call);
// "merge_photos" {"photoIds", "mode", "settings", "reference"}: starts the
// "merging" job and answers its id.
Reply merge_photos(Call& call);

}  // namespace quillmere_lib::commands
