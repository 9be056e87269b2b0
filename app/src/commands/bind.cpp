// The one place where command bodies meet their names: every body the page
// can reach, the shell's own included. A name not listed here answers
// kNotBuiltYet.
#include <array>

#include "quillmere_lib/commands/addons.hpp"
#include "quillmere_lib/commands/analysis.hpp"
#include "quillmere_lib/commands/diagnostics.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/commands/edits.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "quillmere_lib/commands/grades.hpp"
#include "quillmere_lib/commands/groups.hpp"
#include "quillmere_lib/commands/folders.hpp"
#include "quillmere_lib/commands/ingest.hpp"
#include "quillmere_lib/commands/labels.hpp"
#include "quillmere_lib/commands/library.hpp"
#include "quillmere_lib/commands/merge.hpp"
#include "quillmere_lib/commands/metadata.hpp"
#include "quillmere_lib/commands/models.hpp"
#include "quillmere_lib/commands/photos.hpp"
#include "quillmere_lib/commands/propagate.hpp"
#include "quillmere_lib/commands/selection.hpp"
#include "quillmere_lib/commands/style.hpp"
#include "quillmere_lib/commands/tone.hpp"
#include "quillmere_lib/commands/quick_edit.hpp"
#include "quillmere_lib/commands/relocation.hpp"
#include "quillmere_lib/commands/removal.hpp"
#include "quillmere_lib/commands/system.hpp"
#include "quillmere_lib/commands/tags.hpp"
#include "quillmere_lib/commands/window.hpp"

namespace quillmere_lib::commands {
namespace {

// One row of the command table: the name the page sends and the function that answers it. Both are
// plain pointers into the program, a string literal and a function, so a row owns nothing, can be
// built at compile time and stays valid for as long as the process runs.
struct Bound {
  // Has to be spelled exactly as in kCommandNames, because Dispatcher::bind looks it up there. A
  // name it does not find makes bind answer false and fills no slot.
  std::string_view name;
  // A body reads its arguments and the managed state through the Call, and its returned Reply is
  // the one answer the page gets. Long work therefore goes into a job: analyze_pending, for
  // instance, returns a job id at once and does not hold its executor thread until the analysis
  // ends.
  Reply (*body)(Call&);
};

// The order of rows and their headings are for the reader only: bind puts each body into the slot
// its name has in kCommandNames. For a call to "detect_faces", the dispatcher finds that slot by
// name and runs the function bound here. If a name stood in two rows, the later body would replace
// the earlier one. The array takes its size from its rows, so a new command needs no count changed
// here, but it does need its name in kCommandNames, a declaration in one of the headers above and
// a row.
constexpr std::array kBound{
    // Settings, memory plan, device.
    Bound{"get_app_settings", get_app_settings},
    Bound{"get_default_app_settings", get_default_app_settings},
    Bound{"set_app_settings", set_app_settings},
    Bound{"memory_plan", memory_plan},
    Bound{"viewer_plan", viewer_plan},
    Bound{"cache_usage", cache_usage},
    Bound{"develop_device_status", develop_device_status},
    Bound{"system_capacity", system_capacity},
    // Window, interface, desktop.
    Bound{"interface_painted", interface_painted},
    Bound{"remember_window_ground", remember_window_ground},
    Bound{"set_interface_zoom", set_interface_zoom},
    Bound{"zoom_report", zoom_report},
    Bound{"open_path", open_path},
    Bound{"input_hardware", input_hardware},
    Bound{"photo_access", photo_access},
    Bound{"set_system_bars_hidden", set_system_bars_hidden},
    Bound{"open_app_settings", open_app_settings},
    Bound{"open_all_files_settings", open_all_files_settings},
    // Diagnostics and jobs.
    Bound{"dev_log", dev_log},
    Bound{"dev_log_clear", dev_log_clear},
    Bound{"system_report", system_report},
    Bound{"about_info", about_info},
    Bound{"cancel_job", cancel_job},
    // Folders, missing files, relocation, removal, quick edit.
    Bound{"browse_folder", browse_folder},
    Bound{"create_folder", create_folder},
    Bound{"library_sources", library_sources},
    Bound{"missing_files", missing_files},
    Bound{"check_relocation", check_relocation},
    Bound{"relocate_folder", relocate_folder},
    Bound{"remove_photos", remove_photos},
    Bound{"remove_folder", remove_folder},
    Bound{"delete_photos_from_disk", delete_photos_from_disk},
    Bound{"removal_preview", removal_preview},
    Bound{"open_quick_edit", open_quick_edit},
    // Libraries.
    Bound{"supported_extensions", supported_extensions},
    Bound{"list_libraries", list_libraries},
    Bound{"create_library", create_library},
    Bound{"rename_library", rename_library},
    Bound{"delete_library", delete_library},
    Bound{"switch_library", switch_library},
    // Ingest and the photo list.
    Bound{"start_ingest", start_ingest},
    Bound{"rescan_folder", rescan_folder},
    Bound{"rescan_sources", rescan_sources},
    Bound{"rebuild_proxies", rebuild_proxies},
    Bound{"list_photos", list_photos},
    // Labels, bookmarks, metadata.
    Bound{"set_photo_label", set_photo_label},
    Bound{"set_bookmark", set_bookmark},
    Bound{"get_bookmark", get_bookmark},
    Bound{"photo_metadata", photo_metadata},
    Bound{"frame_facts", frame_facts},
    // Grades.
    Bound{"set_grade", set_grade},
    Bound{"clear_grade", clear_grade},
    Bound{"forget_my_grades", forget_my_grades},
    Bound{"grade_learning", grade_learning},
    // Add-ons and models.
    Bound{"addons_status", addons_status},
    Bound{"set_addon_enabled", set_addon_enabled},
    Bound{"remove_addon", remove_addon},
    Bound{"download_addon", download_addon},
    Bound{"download_models", download_models},
    Bound{"models_status", models_status},
    Bound{"reload_models", reload_models},
    // Groups, scores, album slices, organising.
    Bound{"get_groups", get_groups},
    Bound{"quality_scores", quality_scores},
    Bound{"compute_slice", compute_slice},
    Bound{"reorganize", reorganize},
    // Edits.
    Bound{"get_edit", get_edit},
    Bound{"set_edit", set_edit},
    Bound{"delete_edit", delete_edit},
    Bound{"restore_edit", restore_edit},
    Bound{"starting_edit", starting_edit},
    Bound{"look_onto", look_onto},
    Bound{"auto_tone", auto_tone},
    Bound{"photo_histogram", photo_histogram},
    Bound{"camera_look_status", camera_look_status},
    Bound{"propagate_edits", propagate_edits},
    // Merging.
    Bound{"merge_preview", merge_preview},
    Bound{"cancel_merge_preview", cancel_merge_preview},
    Bound{"stack_spread", stack_spread},
    Bound{"merge_photos", merge_photos},
    // Analysis.
    Bound{"analyze_pending", analyze_pending},
    Bound{"reanalyze_photos", reanalyze_photos},
    Bound{"detect_faces", detect_faces},
    Bound{"detect_clothing", detect_clothing},
    // Keywords.
    Bound{"tag_photos_local", tag_photos_local},
    Bound{"tag_photos_cloud", tag_photos_cloud},
    Bound{"tag_vocabulary", tag_vocabulary},
    Bound{"tag_counts", tag_counts},
    Bound{"photos_by_tag", photos_by_tag},
    Bound{"get_tags", get_tags},
    Bound{"tag_scores", tag_scores},
    Bound{"tag_keyword_report", tag_keyword_report},
    // Selections.
    Bound{"segment_photo", segment_photo},
    Bound{"photo_segmentation", photo_segmentation},
    Bound{"clear_photo_segmentation", clear_photo_segmentation},
    Bound{"region_at", region_at},
    Bound{"depth_subject", depth_subject},
    // Export.
    Bound{"export_photos", export_photos},
    Bound{"export_result", export_result},
    Bound{"export_start_dir", export_start_dir},
    Bound{"preview_names", preview_names},
    Bound{"watermark_thumb", watermark_thumb},
    Bound{"watermark_preview", watermark_preview},
    Bound{"estimate_export_size", estimate_export_size},
    // Style learning.
    Bound{"learned_style_available", learned_style_available},
    Bound{"set_style_session_enabled", set_style_session_enabled},
    Bound{"forget_style_session", forget_style_session},
    Bound{"forget_style_pair", forget_style_pair},
    Bound{"clear_learned_style", clear_learned_style},
    Bound{"style_sessions", style_sessions},
    Bound{"style_for_photo", style_for_photo},
    Bound{"style_coverage", style_coverage},
    Bound{"apply_learned_style", apply_learned_style},
    Bound{"discover_style_pairs", discover_style_pairs},
    Bound{"learn_style", learn_style},
};

}  // namespace

// Lists the names in table order, as the table states them and without asking a dispatcher what it
// accepted. The views point at string literals, so they remain valid after the returned vector is
// gone.
std::vector<std::string_view> bound_command_names() {
  std::vector<std::string_view> names;
  names.reserve(kBound.size());
  for (const Bound& b : kBound) names.push_back(b.name);
  return names;
}

// Called by Dispatcher::with_commands before the new dispatcher is handed out. That order matters:
// bind writes the slots without a lock, while running calls read them on executor threads, so all
// binding has to be finished before the first call.
void bind_commands(Dispatcher& d) {
  // Each body becomes a Dispatcher::Body and replaces the "not built yet" answer which the
  // constructor put in every slot. Binding the same table again would only store the same
  // functions once more, while a separate bind made after this one takes over the slot for its
  // name.
  for (const Bound& b : kBound) d.bind(b.name, b.body);
}

}  // namespace quillmere_lib::commands
