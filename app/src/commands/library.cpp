/*
 * Answers the page's requests about photo libraries: which file extensions are supported, which
 * libraries exist, and creating, renaming, deleting or switching one. Apart from the extension
 * list, each command fetches the shared application state, reads its arguments and refuses at the
 * first one that fails. The changes themselves are made by the application state, and its result
 * goes back through one shared helper.
 */
#include "quillmere_lib/commands/library.hpp"

#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

using state::AppState;
using state::LibraryInfo;

// Turns the outcome of a library change into a reply: the error's text as a refusal, or the
// library's details as JSON.
Reply info_reply(const lx_core::Result<LibraryInfo>& result) {
  if (!result) return refuse(err(result.error()));
  return json_reply(*result);
}

}  // namespace

Reply supported_extensions(Call&) {
  lx_core::json::Value list;
  for (std::string_view ext : kSupportedExtensions) list.push(ext);
  return Answer{std::move(list)};
}

Reply list_libraries(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  LibrariesDto dto{(*app)->active_library(), state::read_registry((*app)->data_dir()).libraries, (*app)->unopened()};
  return json_reply(dto);
}

Reply create_library(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto name = call.arg<std::string>("name");
  if (!name) return refuse(name.error());
  // Trimming is only for this test; the name is passed on as it was typed.
  if (state::trim_name(*name).empty()) return refuse("library name is empty");
  return info_reply((*app)->add_library(*name, false));
}

Reply rename_library(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::string>("id");
  if (!id) return refuse(id.error());
  auto name = call.arg<std::string>("name");
  if (!name) return refuse(name.error());
  return info_reply((*app)->rename_library(*id, *name));
}

Reply delete_library(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::string>("id");
  if (!id) return refuse(id.error());
  return info_reply((*app)->delete_library(*id));
}

Reply switch_library(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::string>("id");
  if (!id) return refuse(id.error());
  return info_reply((*app)->switch_library(*id));
}

}  // namespace quillmere_lib::commands
