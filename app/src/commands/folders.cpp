/*
 * Answers requests to browse storage, make a folder and list the library's source folders.
 * Browsing and creating work on the file system directly, while the source list comes from the
 * active pipeline. Each step that can fail turns its error into a refusal and ends the call there.
 */
#include "quillmere_lib/commands/folders.hpp"

#include "lx_core/paths.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/folders.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {

namespace fs = std::filesystem;

Reply browse_folder(Call& call) {
  auto path = call.optional_path("path", "folder");
  if (!path) return refuse(path.error());
  const std::vector<folders::FolderEntry> roots = folders::roots();
  fs::path chosen;
  // The outer result says whether the argument could be read, the inner optional whether a path
  // was given; without one, the first storage root is opened.
  if (*path) {
    chosen = **path;
  } else if (!roots.empty()) {
    chosen = fs::path(roots.front().path);
  } else {
    return refuse("There is no storage to browse on this device.");
  }
  auto listing = folders::list(chosen, roots);
  if (!listing) return refuse(listing.error());
  return json_reply(*listing);
}

Reply create_folder(Call& call) {
  auto parent = call.path("parent", "folder");
  if (!parent) return refuse(parent.error());
  auto name = call.name("name", "folder");
  if (!name) return refuse(name.error());
  const fs::path folder = *parent / *name;
  std::error_code ec;
  // Missing parents are made too, and a folder that already exists is no error, so repeating the
  // call returns the same path.
  fs::create_directories(folder, ec);
  if (ec) return refuse(lx_core::paths::display(folder) + ": " + ec.message());
  return Answer{lx_core::json::Value(lx_core::paths::display(folder))};
}

Reply library_sources(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto sources = (*app)->pipeline()->sources();
  if (!sources) return refuse(err(sources.error()));
  lx_core::json::Value list = lx_core::json::Value::Array{};
  for (const fs::path& s : *sources) list.push(lx_core::paths::display(s));
  return Answer{std::move(list)};
}

}  // namespace quillmere_lib::commands
