/*
 * Reports photos whose files are missing and handles folders that have moved elsewhere. The check
 * and the relocation read the same two folders and pass them to the pipeline, one to answer
 * counts, the other to carry out the move. After a successful move, the lessons learned from
 * grades are brought in line with the new keys.
 */
#include "quillmere_lib/commands/relocation.hpp"

#include "lx_core/paths.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {

namespace fs = std::filesystem;

Reply missing_files(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto missing = (*app)->pipeline()->missing();
  if (!missing) return refuse(err(missing.error()));
  MissingFiles reply;
  reply.photos = std::move(missing->photos);
  reply.folders.reserve(missing->folders.size());
  for (const auto& f : missing->folders) reply.folders.push_back({lx_core::paths::display(f.path), f.photos});
  return json_reply(reply);
}

namespace {

// The two folders of a relocation, read in order: "from", then "to".
std::expected<std::pair<fs::path, fs::path>, std::string> folders_of(const Call& call) {
  auto from = call.path("from", "folder");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = call.path("to", "folder");
  if (!to) return std::unexpected(std::move(to.error()));
  return std::pair{std::move(*from), std::move(*to)};
}

}  // namespace

Reply check_relocation(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto folders = folders_of(call);
  if (!folders) return refuse(folders.error());
  auto check = (*app)->pipeline()->check_relocation(folders->first, folders->second);
  if (!check) return refuse(err(check.error()));
  return json_reply(RelocationCheckDto{check->photos, check->found, check->missing});
}

Reply relocate_folder(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto folders = folders_of(call);
  if (!folders) return refuse(folders.error());
  // One library is held throughout, so the grades followed below belong to the catalog that was
  // relocated, even if another library becomes active meanwhile.
  const auto library = (*app)->active();
  auto moved = library->pipeline->relocate(folders->first, folders->second);
  // A failed move returns here, before any lesson is rekeyed.
  if (!moved) return refuse(err(moved.error()));
  // Lessons of hand-set grades are keyed by pair key: they follow the moved
  // photographs' keys.
  state::follow_rekeyed_grades(*library->catalog, library->info.id);
  return json_reply(RelocatedDto{static_cast<std::uint64_t>(moved->photos), static_cast<std::uint64_t>(moved->learned)});
}

}  // namespace quillmere_lib::commands
