/*
 * Gives the page what it needs to show the program's condition: developer log records, start-up
 * findings, and name and version facts, each copied into JSON. It also passes on requests to
 * cancel a job. Only the cancelling needs the application state, so the other commands can answer
 * while the program is still starting.
 */
#include "quillmere_lib/commands/diagnostics.hpp"

#include "lx_core/jobs.hpp"
#include "quillmere_lib/devlog.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/version.hpp"

namespace quillmere_lib::commands {

namespace json = lx_core::json;

Reply dev_log(Call& call) {
  auto after = call.arg<std::uint64_t>("after");
  if (!after) return refuse(after.error());
  // The ring's lock is held only while since() copies.
  json::Value list = json::Value::Array{};
  for (const devlog::Record& r : devlog::since(*after)) {
    json::Value item;
    item.set("seq", r.seq);
    item.set("at_ms", r.at_ms);
    item.set("level", r.level);
    item.set("target", r.target);
    item.set("message", r.message);
    list.push(std::move(item));
  }
  return Answer{std::move(list)};
}

Reply dev_log_clear(Call&) {
  devlog::clear();
  return nothing();
}

Reply system_report(Call&) {
  json::Value list = json::Value::Array{};
  for (const preflight::Finding& f : preflight::findings()) {
    json::Value item;
    item.set("id", f.id);
    item.set("severity", preflight::severity_name(f.severity));
    item.set("what", f.what);
    // A missing hint is sent as an explicit null, so every finding has the same keys.
    item.set("hint", f.hint ? json::Value(*f.hint) : json::Value(nullptr));
    list.push(std::move(item));
  }
  return Answer{std::move(list)};
}

Reply about_info(Call&) {
  json::Value reply;
  reply.set("name", kProductName);
  reply.set("version", kVersion);
  reply.set("platform", kPlatform);
  reply.set("arch", kArch);
  return Answer{std::move(reply)};
}

// Marked interactive in the dispatcher, so with an interactive executor it does not queue behind
// the work it is meant to stop.
Reply cancel_job(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::uint64_t>("jobId");
  if (!id) return refuse(id.error());
  (*app)->jobs().cancel(*id);
  return nothing();
}

}  // namespace quillmere_lib::commands
