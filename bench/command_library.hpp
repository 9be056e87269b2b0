// A data directory of its own with the program's state over it and a
// dispatcher, for benchmarks that call commands as the page does: the
// benchmark fills the library's catalogue, then calls `serve` once and its
// commands through `call`. The directory goes with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "lx_core/jobs.hpp"
#include "lx_core/json.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"

namespace bench {

// Milliseconds from `a` to `b`.
inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct CommandLibrary {
  std::filesystem::path dir;
  std::shared_ptr<quillmere_lib::state::AppState> state;
  std::unique_ptr<quillmere_lib::commands::Dispatcher> dispatcher;

  // `name` tells the temporary directory apart.
  explicit CommandLibrary(std::string_view name) {
    dir = std::filesystem::temp_directory_path() /
          (std::string("quillmere-bench-") + std::string(name) + "-" + std::to_string(std::random_device{}()));
    quillmere_lib::state::AppStateOptions options;
    options.data_dir = dir;
    state = quillmere_lib::state::AppState::build(std::move(options)).value();
  }
  CommandLibrary(const CommandLibrary&) = delete;
  CommandLibrary& operator=(const CommandLibrary&) = delete;
  ~CommandLibrary() {
    dispatcher.reset();
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The dispatcher over the state, one job at a time.
  void serve() {
    dispatcher = std::make_unique<quillmere_lib::commands::Dispatcher>(
        quillmere_lib::commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(1)));
    dispatcher->manage(state);
  }

  // The command's reply to the arguments' JSON text.
  quillmere_lib::commands::Reply call(std::string_view name, std::string_view args) {
    std::promise<quillmere_lib::commands::Reply> p;
    auto answer = p.get_future();
    dispatcher->call(name, lx_core::json::parse(args).value(),
                     [&](quillmere_lib::commands::Reply r) { p.set_value(std::move(r)); });
    return answer.get();
  }
};

}  // namespace bench
