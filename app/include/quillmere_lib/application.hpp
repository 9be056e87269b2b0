// The application behind the shell's seams: one command dispatcher (every
// command of the page, the shell's own among them), the "photo" scheme
// handler and the set-up step's state builder, all sharing the application
// state once it is built.
//
// Design note. The dispatcher and the scheme handler exist before the
// state: commands that need it answer "not managed" and photo requests a
// 404 until build_state has registered it. The state is set once and never
// replaced; the job-event bridge started with it runs as long as the
// program.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/setup.hpp"
#include "quillmere_lib/shell/shell.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib {

// A command's answer as the shell passes it to the page (raw bytes as an
// array of byte values).
shell::Reply to_shell_reply(commands::Reply reply);

class Application : public std::enable_shared_from_this<Application> {
 public:
  // `app` is the shell the commands talk to; `runtime` runs command bodies
  // (a pool of its own when null).
  static std::shared_ptr<Application> make(shell::Handle app, std::shared_ptr<runtime::Executor> runtime = nullptr);

  shell::Dispatcher dispatcher();
  shell::SchemeHandler photo();

  // The set-up step's state builder: opens the registry's active library in
  // `paths.data_dir`, initialises the settings ("settings.json", with the
  // catalogue's older copy and the desktop's Secret Service), applies them,
  // registers the state with the dispatcher, queues the eye pass and starts
  // the job-event bridge emitting "job" to the page. The error text when
  // the library cannot be opened.
  std::expected<void, std::string> build_state(const shell::Handle& app, const SetupPaths& paths);

  // Nullptr until build_state has succeeded.
  std::shared_ptr<state::AppState> state() const;

  // For tests of the page's start-up only (the program sets it only under
  // --automation): build_state registers the state with the dispatcher
  // this long after the first call that found it missing, so the page
  // meets "not managed" first however long it takes to load.
  void delay_registration(std::chrono::milliseconds delay) { registration_delay_ = delay; }

 private:
  Application(shell::Handle app, std::shared_ptr<runtime::Executor> runtime);

  shell::Handle app_;
  commands::Dispatcher commands_;
  mutable std::mutex mutex_;
  std::shared_ptr<state::AppState> state_;
  std::chrono::milliseconds registration_delay_{0};
};

}  // namespace quillmere_lib
