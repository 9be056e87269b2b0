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

#include "lx_core/jobs.hpp"
#include "lx_core/settings.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/credentials.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/app_state_options.hpp"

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

// Makes `settings` the process-wide settings for the guard's life, then
// puts the previous record back. The store is filled first when nothing has
// filled it yet, with a file that lasts as long as the test process.
class ScopedSettings {
 public:
  explicit ScopedSettings(const lx_core::settings::AppSettings& settings = {}) {
    if (!lx_core::settings::initialised()) {
      static TempDir home;
      lx_core::settings::init(home.path() / "settings.json", nullptr,
                              std::make_shared<lx_core::settings::MemoryCredentialStore>());
    }
    previous_ = lx_core::settings::AppSettings::load();
    // The record is current even where its file cannot be written.
    (void)lx_core::settings::AppSettings::save(settings);
  }
  ~ScopedSettings() { (void)lx_core::settings::AppSettings::save(previous_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  lx_core::settings::AppSettings previous_;
};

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

// `s` as a JSON string, quoted and escaped, for a command's arguments.
inline std::string as_json(std::string_view s) { return commands::json_text(lx_core::json::Value(s)); }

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
