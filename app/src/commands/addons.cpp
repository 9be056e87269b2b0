/*
 * Answers the page's commands that list, switch, remove and download add-ons, and the one that
 * downloads models. The status list can be built without the application state; the other commands
 * refuse without it. Switching and removing finish by dropping what was loaded. Downloads run as
 * jobs and the reply carries only the job id; a process-wide map keyed by target folder makes a
 * repeated request join the running job instead of starting a second writer.
 */
#include "quillmere_lib/commands/addons.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lx_core/jobs.hpp"
#include "lx_core/text.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/addons.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/setup.hpp"
#include "quillmere_lib/shell/shell.hpp"
#include "quillmere_lib/state/app_state_options.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::json::Value;
using lx_ml::addons::Addon;
using state::AppState;

// The downloads running in the process, by what they write into, with
// their job ids. A body removes its own entry as it ends.
struct RunningDownloads {
  std::mutex mutex;
  std::map<fs::path, std::uint64_t> jobs;
};
RunningDownloads& running() {
  static RunningDownloads r;
  return r;
}

// Starts `body` as a job of `kind` unless a download into `target` runs;
// answers the id of the job that does it.
template <class Body>
std::uint64_t start_once(AppState& app, std::string_view kind, const fs::path& target, Body body) {
  RunningDownloads& r = running();
  // Normalised as text only, without touching the disk, so that "models/./a" and "models/a" count
  // as one target.
  const fs::path key = target.lexically_normal();
  // Held while the job is queued, so the body's own removal (which takes
  // the same lock) cannot come before the entry exists.
  std::lock_guard lock(r.mutex);
  // The new body is dropped unused here, and the caller gets the id of the job already at work.
  if (auto it = r.jobs.find(key); it != r.jobs.end()) return it->second;
  // The job must run on another thread: run inline, it would lock the mutex this function still
  // holds.
  const std::uint64_t id = app.jobs().spawn_blocking(
      std::string(kind), [key, body = std::move(body)](lx_core::jobs::JobCtx& ctx) mutable -> lx_core::Result<void> {
        // A destructor does the removal, so the entry goes on success, on failure and on an
        // exception alike, and the target can be downloaded again.
        struct Forget {
          fs::path key;
          ~Forget() {
            std::lock_guard lock(running().mutex);
            running().jobs.erase(key);
          }
        } forget{key};
        return body(ctx);
      });
  r.jobs.emplace(key, id);
  return id;
}

// The result points into `table`, which must outlive its use. A missing or mistyped id and an
// unknown one both come back as text ready for a refusal.
std::expected<const Addon*, std::string> look_up(const std::vector<Addon>& table, Call& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  if (const Addon* a = lx_ml::addons::find(table, *id)) return a;
  return std::unexpected(fmt::format("there is no add-on called {}", lx_core::text::excerpt(*id)));
}

Value status_of(const fs::path& data_dir, const Addon& a) {
  Value v;
  v.set("id", a.id);
  v.set("name", a.name);
  v.set("summary", a.summary);
  v.set("where_", a.where_);
  v.set("licence", a.licence);
  v.set("source", a.source);
  v.set("file", a.file);
  v.set("url", a.url);
  v.set("sha256", a.sha256);
  v.set("size_bytes", a.size_bytes);
  v.set("beta", a.beta);
  // Installed and enabled are worked out afresh at every call; the fields above are copied from
  // the table.
  v.set("installed", lx_ml::addons::installed(data_dir, a).has_value());
  v.set("enabled", addons::enabled(data_dir, a));
  return v;
}

}  // namespace

// set_addon_enabled and remove_addon come here only after their change has succeeded, so a refused
// one leaves the loaded add-ons alone.
void after_addon_change(AppState&) {
  addons::forget_loaded();
  // The full-render and preview caches join here when the state holds them.
}

Reply addons_status(Call& call) {
  // Without the state: the program's own table and data directory.
  const std::shared_ptr<AppState> app = call.managed<AppState>().value_or(nullptr);
  const fs::path data_dir = app ? app->data_dir() : quillmere_lib::data_dir();
  const std::vector<Addon>& table = app ? app->downloads().addons : lx_ml::addons::all();
  Value list = Value::Array{};
  for (const Addon& a : table) list.push(status_of(data_dir, a));
  return Answer{std::move(list)};
}

Reply set_addon_enabled(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto addon = look_up((*app)->downloads().addons, call);
  if (!addon) return refuse(addon.error());
  auto on = call.arg<bool>("on");
  if (!on) return refuse(on.error());
  if (auto switched = addons::set_enabled((*app)->data_dir(), **addon, *on); !switched) {
    return refuse(err(switched.error()));
  }
  after_addon_change(**app);
  return nothing();
}

Reply remove_addon(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto addon = look_up((*app)->downloads().addons, call);
  if (!addon) return refuse(addon.error());
  if (auto removed = lx_ml::addons::remove((*app)->data_dir(), **addon); !removed) {
    return refuse(err(removed.error()));
  }
  after_addon_change(**app);
  return nothing();
}

Reply download_addon(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto addon = look_up((*app)->downloads().addons, call);
  if (!addon) return refuse(addon.error());
  const fs::path data_dir = (*app)->data_dir();
  const std::uint64_t id =
      start_once(**app, kAddonDownloadKind, lx_ml::addons::dir(data_dir, **addon),
                 [addon = **addon, data_dir, net = (*app)->downloads().net](lx_core::jobs::JobCtx& ctx) {
                   return lx_ml::addons::run_addon_download(addon, data_dir, net, ctx, [&] {
                     return addons::set_enabled(data_dir, addon, true);
                   });
                 });
  return json_reply(id);
}

// The user model folder is the key for start_once, so while one model download runs, a second
// request answers with the first one's id.
Reply download_models(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto shell = call.managed<shell::Handle>("app");
  if (!shell) return refuse(shell.error());
  const lx_ml::models::ModelRoots roots = (*app)->model_roots();
  const std::uint64_t id = start_once(
      **app, kModelDownloadKind, roots.user(),
      [roots, host = **shell, manifest = (*app)->downloads().current_manifest(),
       net = (*app)->downloads().net](lx_core::jobs::JobCtx& ctx) {
        // Events go out through the job's own copy of the shell handle; an empty handle only loses
        // the events, and the download goes on.
        return lx_ml::models::run_model_download(
            manifest, roots, net, ctx, [&host](std::string_view event, const lx_core::json::Value& payload) {
              if (host) host->emit(std::string(event), payload);
            });
      });
  return json_reply(id);
}

}  // namespace quillmere_lib::commands
