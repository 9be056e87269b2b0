// The one place where built command bodies meet their names.
#include "quillmere_lib/commands/addons.hpp"
#include "quillmere_lib/commands/analysis.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/commands/grades.hpp"
#include "quillmere_lib/commands/groups.hpp"
#include "quillmere_lib/commands/edits.hpp"
#include "quillmere_lib/commands/ingest.hpp"
#include "quillmere_lib/commands/labels.hpp"
#include "quillmere_lib/commands/library.hpp"
#include "quillmere_lib/commands/metadata.hpp"
#include "quillmere_lib/commands/photos.hpp"
#include "quillmere_lib/commands/propagate.hpp"
#include "quillmere_lib/commands/tone.hpp"

namespace quillmere_lib::commands {

void bind_commands(Dispatcher& d) {
  d.bind("supported_extensions", supported_extensions);
  d.bind("list_libraries", list_libraries);
  d.bind("create_library", create_library);
  d.bind("rename_library", rename_library);
  d.bind("delete_library", delete_library);
  d.bind("switch_library", switch_library);
  d.bind("start_ingest", start_ingest);
  d.bind("rescan_folder", rescan_folder);
  d.bind("rescan_sources", rescan_sources);
  d.bind("rebuild_proxies", rebuild_proxies);
  d.bind("list_photos", list_photos);
  d.bind("analyze_pending", analyze_pending);
  d.bind("reanalyze_photos", reanalyze_photos);
  d.bind("detect_faces", detect_faces);
  d.bind("set_photo_label", set_photo_label);
  d.bind("set_bookmark", set_bookmark);
  d.bind("get_bookmark", get_bookmark);
  d.bind("photo_metadata", photo_metadata);
  d.bind("set_grade", set_grade);
  d.bind("clear_grade", clear_grade);
  d.bind("forget_my_grades", forget_my_grades);
  d.bind("grade_learning", grade_learning);
  d.bind("addons_status", addons_status);
  d.bind("set_addon_enabled", set_addon_enabled);
  d.bind("remove_addon", remove_addon);
  d.bind("download_addon", download_addon);
  d.bind("download_models", download_models);
  d.bind("get_groups", get_groups);
  d.bind("quality_scores", quality_scores);
  d.bind("compute_slice", compute_slice);
  d.bind("reorganize", reorganize);
  d.bind("get_edit", get_edit);
  d.bind("set_edit", set_edit);
  d.bind("delete_edit", delete_edit);
  d.bind("restore_edit", restore_edit);
  d.bind("starting_edit", starting_edit);
  d.bind("look_onto", look_onto);
  d.bind("auto_tone", auto_tone);
  d.bind("photo_histogram", photo_histogram);
  d.bind("camera_look_status", camera_look_status);
  d.bind("propagate_edits", propagate_edits);
}

}  // namespace quillmere_lib::commands
