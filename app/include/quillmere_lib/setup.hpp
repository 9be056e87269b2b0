// The set-up step: run once on the main thread when the event loop is
// ready. It prepares the window (remembered ground, the show-window
// deadline), checks the data directory and has the application state built;
// what must succeed either does or ends the process with the dialog
// "Quillmere cannot start" and exit status 78.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib {

inline constexpr int kSetupFailedStatus = 78;
inline constexpr std::string_view kCannotStartTitle = "Quillmere cannot start";

// The application's data folder (lx_core::product::data_dir), read once:
// the same path at every call.
std::filesystem::path data_dir();

struct SetupPaths {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> installed_models;  // <resources>/data/models
};

struct SetupOptions {
  // Builds and registers the application state. An error text takes the
  // fatal path; nullptr builds nothing.
  std::function<std::expected<void, std::string>(const shell::Handle&, const SetupPaths&)> build_state;
  // Ends the process; tests replace it.
  std::function<void(int)> exit = [](int status) { std::exit(status); };
  std::chrono::milliseconds show_wait = std::chrono::milliseconds(2000);
  // The data directory; empty: data_dir().
  std::filesystem::path data_dir;
};

// Creates `dir` with its parents and proves it writable with a probe file
// that is removed again. The failure text otherwise.
std::expected<void, std::string> check_data_dir(const std::filesystem::path& dir);

// The colour in "window-ground" (surrounding white space ignored), or
// nothing when the file is missing, unreadable or not a colour.
std::optional<shell::Rgba> read_window_ground(const std::filesystem::path& dir);

void setup_step(const shell::Handle& app, const SetupOptions& options);

}  // namespace quillmere_lib
