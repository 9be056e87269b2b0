// Taking photographs out of the active library: forgetting chosen photos or
// a folder's photos (their files stay), deleting photos' files (to the
// desktop's trash or for good) and forgetting those whose files are all
// gone, and telling the confirmation dialog what a removal concerns.
//
// These commands destroy: each does exactly what was asked and reports
// exactly what did not happen. Each works on one snapshot of the active
// library (catalogue and cache folder together), so a library switch while
// it runs cannot make it delete another library's derived files. A
// photograph forgotten takes its six derived files from the cache with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <tuple>

#include "lx_core/json_record.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

struct RemovalPreview {
  std::uint64_t photos = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// "remove_photos" {"ids"}: the number of photos forgotten.
Reply remove_photos(Call& call);
// "remove_folder" {"path", "withSubfolders"}: forgets the photos of the
// folder (and of its sub-folders when asked) and stops treating the folder
// as a source; the number of photos forgotten. A path that is not absolute
// is refused and changes nothing.
Reply remove_folder(Call& call);
// "delete_photos_from_disk" {"ids"}: deletes each photo's files (to the
// trash when the "delete_to_trash" setting is on) and forgets the photos
// all of whose files are gone; the number forgotten, or "{n} deleted; {m}
// could not be: {texts}" counting the files that failed, in request order.
Reply delete_photos_from_disk(Call& call);
// "removal_preview" {"ids"}: {"photos", "files", "bytes"} of the photos
// found and their files present.
Reply removal_preview(Call& call);

// Deletes the six derived files of each photo from `cache_dir`; a file
// that is absent or cannot be deleted is passed over.
void delete_derived_files(const std::filesystem::path& cache_dir, std::span<const std::int64_t> ids);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::RemovalPreview> {
  using D = quillmere_lib::commands::RemovalPreview;
  static constexpr std::string_view name = "RemovalPreview";
  static constexpr auto fields = std::tuple{json::field("photos", &D::photos), json::field("files", &D::files),
                                            json::field("bytes", &D::bytes)};
};
