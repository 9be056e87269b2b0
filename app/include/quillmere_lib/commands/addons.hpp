// The add-on commands and the model download.
//
// Downloads run as jobs and answer their id at once. Only one download of a
// thing runs at a time in the process: asking again while it runs answers
// the running job's id ("model-download": the user's models folder;
// "addon-download": the add-on's folder).
#pragma once

#include <string_view>

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {

inline constexpr std::string_view kModelDownloadKind = "model-download";
inline constexpr std::string_view kAddonDownloadKind = "addon-download";

// "addons_status": one entry per add-on in table order: its eleven fields,
// then "installed" and "enabled". Answers before the state exists (then
// with the program's table and data directory).
Reply addons_status(Call& call);
// "set_addon_enabled" {"id", "on"}.
Reply set_addon_enabled(Call& call);
// "remove_addon" {"id"}: deletes the add-on's folder.
Reply remove_addon(Call& call);
// "download_addon" {"id"}: the "addon-download" job's id; the add-on is on
// once it succeeds.
Reply download_addon(Call& call);
// "download_models": the "model-download" job's id; the job sends
// "models:download_progress" to the page through the shell.
Reply download_models(Call& call);

// After a switch or a removal: the loaded add-on models are dropped and the
// in-memory preview and render caches emptied (each locked only while it is
// emptied).
void after_addon_change(state::AppState& state);

}  // namespace quillmere_lib::commands
