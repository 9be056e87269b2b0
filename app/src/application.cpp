#include "quillmere_lib/application.hpp"

#include <thread>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/grade_store.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_core/settings.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_image/proxy.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/builtin_commands.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/commands/window.hpp"
#include "quillmere_lib/protocol.hpp"
#include "quillmere_lib/secrets.hpp"
#include "quillmere_lib/state/app_state_options.hpp"
#include "quillmere_lib/state/job_bridge.hpp"

namespace quillmere_lib {
namespace {

constexpr std::size_t kCommandThreads = 4;
// The interactive commands' own lane (see commands::is_interactive): two,
// so a grade is not held behind an edit waiting for the catalogue.
constexpr std::size_t kInteractiveThreads = 2;

}  // namespace

shell::Reply to_shell_reply(commands::Reply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* value = std::get_if<lx_core::json::Value>(&*reply)) return std::move(*value);
  lx_core::json::Value bytes = lx_core::json::Value::Array{};
  for (std::uint8_t b : std::get<commands::Bytes>(*reply).data) bytes.push(static_cast<std::uint64_t>(b));
  return bytes;
}

Application::Application(shell::Handle app, std::shared_ptr<runtime::Executor> runtime)
    : app_(app),
      // An executor handed in (a test's) runs every command; the program's
      // own pools give the interactive commands a lane of their own.
      commands_(runtime ? commands::Dispatcher::with_commands(std::move(runtime))
                        : commands::Dispatcher::with_commands(
                              std::make_shared<lx_core::jobs::BlockingPool>(kCommandThreads),
                              std::make_shared<lx_core::jobs::BlockingPool>(kInteractiveThreads))) {
  // The shell's own commands, and those that talk to the page themselves
  // (the model download's progress), take the shell as managed state.
  commands_.manage(std::make_shared<shell::Handle>(app_));
  // The window commands reach the shell and the data directory from the
  // start, before the set-up step has built the state.
  commands_.manage(std::make_shared<commands::Desktop>(commands::Desktop{app_, data_dir()}));
}

std::shared_ptr<Application> Application::make(shell::Handle app, std::shared_ptr<runtime::Executor> runtime) {
  return std::shared_ptr<Application>(new Application(std::move(app), std::move(runtime)));
}

shell::Dispatcher Application::dispatcher() {
  return [self = shared_from_this()](std::string name, lx_core::json::Value args, std::function<void(shell::Reply)> done) {
    self->commands_.call(name, std::move(args),
                         [done = std::move(done)](commands::Reply reply) { done(to_shell_reply(std::move(reply))); });
  };
}

shell::SchemeHandler Application::photo() {
  return [self = shared_from_this()](const shell::Handle& app, shell::SchemeRequest request, shell::Responder respond) {
    if (auto state = self->state()) return protocol::handle_async(std::move(state), std::move(request), std::move(respond));
    photo_unavailable(app, std::move(request), std::move(respond));
  };
}

std::shared_ptr<state::AppState> Application::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::expected<void, std::string> Application::build_state(const shell::Handle& app, const SetupPaths& paths) {
  state::AppStateOptions options;
  options.data_dir = paths.data_dir;
  options.installed_models = paths.installed_models;
  auto previews = state::booked_preview_maker();
  options.parts.proxy_source = previews.maker;
  auto built = state::AppState::build(std::move(options));
  if (!built) return std::unexpected(built.error().to_string());
  std::shared_ptr<state::AppState> state = std::move(*built);
  previews.link(state);

  {
    auto catalog = state->catalog();
    lx_core::settings::CatalogSettingsOf<lx_core::catalog::Catalog> older(*catalog);
    lx_core::settings::init(paths.data_dir / "settings.json", &older, secrets::secret_service_store());
  }
  // Without it every hand-set grade would be taught to nobody; when it
  // cannot open, grading still works and the store steps are skipped.
  lx_core::grade_store::init(paths.data_dir);
  state->apply_settings(lx_core::settings::AppSettings::load());
  // Every entry of the manifest counts, not only those the analyser uses.
  if (const std::size_t missing = state::count_missing_models(lx_ml::models::Manifest::builtin(), state->model_roots())) {
    preflight::record({"models-missing", preflight::Severity::Degraded,
                       fmt::format("{} of the analysis models are not on this machine, so culling and keywording are "
                                   "running on the fallbacks",
                                   missing),
                       "Settings → Library can fetch them"});
  }

  // Subscribed before the first job, so the page hears of every one.
  auto events = state->jobs().subscribe();
  state->measure_eyes_in_background();
  if (registration_delay_.count() > 0) {
    // The delay runs from the page's first call that finds no state (or a
    // minute, if none comes): on a busy machine the page may take longer
    // than any fixed delay to ask its first question.
    std::thread([self = shared_from_this(), state, delay = registration_delay_] {
      self->commands_.wait_for_refusal(std::chrono::minutes(1));
      std::this_thread::sleep_for(delay);
      self->commands_.manage(state);
    }).detach();
  } else {
    commands_.manage(state);
  }
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  shell::Handle host = app;
  state::start_job_bridge(
      std::move(events),
      [host](const lx_core::json::Value& payload) { host->emit(std::string(state::kJobEvent), payload); },
      state::kJobProgressGap)
      .detach();
  lx_core::log::info("quillmere_lib", "library '{}' is open", state->active_library().id);
  return {};
}

}  // namespace quillmere_lib
