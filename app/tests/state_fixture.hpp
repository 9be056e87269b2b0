// A data directory of its own and an application state over it, for the
// tests of the state, the library commands and the image service.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/settings.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-state-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The process-wide settings store, filled once per process from a folder of
// its own (removed at exit), put back to `settings` for each caller: tests
// of commands that read or save the settings.
inline void fresh_settings(const lx_core::settings::AppSettings& settings = {}) {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-settings-XXXXXX").string();
    std::filesystem::path made = ::mkdtemp(tmpl.data());
    static const std::filesystem::path removed_at_exit = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    return made;
  }();
  lx_core::settings::init(dir / "settings.json", nullptr, nullptr);
  auto saved = lx_core::settings::AppSettings::save(settings);
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().to_string());
}

// An application state over its own data directory.
struct StateFixture {
  TempDir dir;
  std::shared_ptr<state::AppState> state;

  explicit StateFixture(state::PipelineParts parts = {}, std::size_t blocking_threads = 8,
                        const std::function<void(state::AppStateOptions&)>& adjust = {}) {
    state::AppStateOptions options;
    options.data_dir = dir.path();
    options.parts = std::move(parts);
    options.blocking_threads = blocking_threads;
    options.threads = 8;
    if (adjust) adjust(options);
    auto built = state::AppState::build(std::move(options));
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (built) state = *built;
  }
  ~StateFixture() { state.reset(); }  // before the folder goes
};

// Calls a command through the real dispatcher and waits for its one answer.
inline commands::Reply call_command(commands::Dispatcher& dispatcher, std::string_view name, std::string_view args) {
  auto parsed = lx_core::json::parse(args);
  EXPECT_TRUE(parsed) << args;
  std::promise<commands::Reply> promise;
  auto answer = promise.get_future();
  dispatcher.call(name, parsed ? *parsed : lx_core::json::Value(),
                  [&](commands::Reply r) { promise.set_value(std::move(r)); });
  return answer.get();
}

// The reply's JSON text, or "<failure: text>".
inline std::string reply_text(commands::Dispatcher& dispatcher, std::string_view name, std::string_view args) {
  commands::Reply r = call_command(dispatcher, name, args);
  if (!r) return "<failure: " + r.error() + ">";
  return commands::json_text(std::get<lx_core::json::Value>(*r));
}

// The real dispatcher with every bound command over a real state, answered
// on a real pool.
struct CommandsFixture : StateFixture {
  commands::Dispatcher dispatcher = commands::Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));

  explicit CommandsFixture(state::PipelineParts parts = {}) : StateFixture(std::move(parts)) {
    dispatcher.manage(state);
  }
  commands::Reply call(std::string_view name, std::string_view args = "{}") {
    return call_command(dispatcher, name, args);
  }
  // The reply's JSON text, or "<failure: text>".
  std::string text(std::string_view name, std::string_view args = "{}") { return reply_text(dispatcher, name, args); }
};

}  // namespace quillmere_lib::testing
