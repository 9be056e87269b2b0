/*
 * Maps a command's name to its position in a fixed table of names. The table is checked for
 * lengths and duplicates at compile time and then indexed by name length, also at compile time. A
 * lookup takes the length of the text it is given, picks the run of names that long and compares
 * with those alone. The position found refers to the order in which the table is written, and the
 * exported copy keeps that order.
 */
#include "quillmere_lib/commands/names.hpp"

#include <algorithm>

namespace quillmere_lib::commands {
namespace {

// An entry's place here is the number command_index answers, so inserting or moving a name shifts
// others. Surplus names do not compile, and too few leave empty views at the end, which the length
// check below rejects.
constexpr std::array<std::string_view, kCommandCount> kNames{
    // application, window, settings, diagnostics
    "input_hardware", "set_system_bars_hidden", "open_all_files_settings", "open_app_settings", "photo_access",
    "cancel_job", "zoom_report", "set_interface_zoom", "dev_log_clear", "dev_log", "system_report", "about_info",
    "get_default_app_settings", "system_capacity", "cache_usage", "develop_device_status", "interface_painted",
    "remember_window_ground", "set_app_settings", "get_app_settings", "open_path", "memory_plan", "viewer_plan",
    // libraries, folders, photos, culling
    "create_folder", "browse_folder", "rebuild_proxies", "missing_files", "relocate_folder", "check_relocation",
    "library_sources", "rescan_folder", "rescan_sources", "delete_photos_from_disk", "remove_photos",
    "removal_preview", "set_bookmark", "get_bookmark", "rename_library", "delete_library", "switch_library",
    "supported_extensions", "open_quick_edit", "create_library", "list_libraries", "forget_my_grades",
    "grade_learning", "clear_grade", "set_photo_label", "quality_scores", "remove_folder", "compute_slice",
    "reorganize", "set_grade", "get_groups", "photo_metadata", "list_photos", "start_ingest",
    // editing and merging
    "region_at", "clear_photo_segmentation", "segment_photo", "photo_segmentation", "auto_tone", "camera_look_status",
    "photo_histogram", "propagate_edits", "delete_edit", "restore_edit", "look_onto", "set_edit", "starting_edit",
    "get_edit", "merge_preview", "cancel_merge_preview", "stack_spread", "frame_facts", "merge_photos", "depth_subject",
    // style learning, models, add-ons, keywords
    "apply_learned_style", "clear_learned_style", "forget_style_pair", "learned_style_available",
    "set_style_session_enabled", "forget_style_session", "style_coverage", "style_for_photo", "style_sessions",
    "learn_style", "discover_style_pairs", "tag_vocabulary", "analyze_pending", "reanalyze_photos", "reload_models",
    "download_models", "photos_by_tag", "tag_counts", "models_status", "detect_clothing", "set_addon_enabled",
    "remove_addon", "download_addon", "addons_status", "tag_photos_cloud", "tag_photos_local", "tag_keyword_report",
    "tag_scores", "get_tags", "detect_faces",
    // export
    "preview_names", "watermark_thumb", "watermark_preview", "estimate_export_size", "export_result",
    "export_start_dir", "export_photos",
};

// Both bounds are reached: "dev_log" has 7 bytes and "set_style_session_enabled" has 25.
constexpr std::size_t kShortest = 7;
constexpr std::size_t kLongest = 25;

consteval bool names_are_sound() {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].size() < kShortest || kNames[i].size() > kLongest) return false;
    for (std::size_t j = i + 1; j < kNames.size(); ++j)
      if (kNames[i] == kNames[j]) return false;
  }
  return true;
}
static_assert(names_are_sound(), "command names are unique and 7 to 25 bytes long");

// The indices ordered by name length, and for each length where its run
// starts: the names of one length are kByLength[kStart[n] .. kStart[n + 1]).
struct LengthIndex {
  // One byte per entry limits the table to 255 names, since the last start holds their total
  // count.
  std::array<std::uint8_t, kCommandCount> by_length{};
  // Slots 0 to 26: the extra one closes the run of the longest names.
  std::array<std::uint8_t, kLongest + 2> start{};
};

consteval LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t k = 0;
  for (std::size_t len = 0; len <= kLongest; ++len) {
    // A length that no name has gets the same start as the next length, so its run is empty.
    index.start[len] = static_cast<std::uint8_t>(k);
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (kNames[i].size() == len) index.by_length[k++] = static_cast<std::uint8_t>(i);
  }
  index.start[kLongest + 1] = static_cast<std::uint8_t>(k);
  return index;
}

constexpr LengthIndex kIndex = make_length_index();

}  // namespace

const std::array<std::string_view, kCommandCount> kCommandNames = kNames;

std::optional<std::size_t> command_index(std::string_view name) noexcept {
  // This also keeps both reads of start below within the array.
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  // For "dev_log", start[7] is 0 and start[8] is 1, so only by_length[0] is tried; it holds 9, the
  // name's place in kNames.
  for (std::size_t k = kIndex.start[name.size()]; k < kIndex.start[name.size() + 1]; ++k) {
    const std::size_t i = kIndex.by_length[k];
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace quillmere_lib::commands
