// Window, interface and desktop commands: the page tells the window it has
// painted, remembers its background colour, sets and reads the interface
// zoom, and has the desktop open a file or folder. Four more answer fixed
// values on the desktop, for a page that also runs in shells with system
// bars and per-app photo permissions. None takes the application state:
// all answer from the start, also before the set-up step has finished.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/shell/shell.hpp"

namespace quillmere_lib::commands {

// What the window commands reach, registered with the dispatcher when the
// application is built: the running shell and the data directory. The
// dispatcher carries no calling window: the commands act on kMainWindow.
struct Desktop {
  shell::Handle app;
  std::filesystem::path data_dir;
};

inline constexpr std::string_view kMainWindow = "main";
// The shell's text when the caller is not a web-view window.
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";
// How long zoom_report waits for the web view's answer.
inline constexpr std::chrono::milliseconds kZoomReportWait{500};

// "interface_painted": shows the windows not shown yet.
Reply interface_painted(Call& call);
// "remember_window_ground" {"hex"}: writes "#rrggbb" to "window-ground".
Reply remember_window_ground(Call& call);
// "set_interface_zoom" {"factor"}: the wanted zoom, clamped to 0.2..5.
Reply set_interface_zoom(Call& call);
// "zoom_report": {"wanted", "actual"}; "actual" null when the web view did
// not answer within kZoomReportWait.
Reply zoom_report(Call& call);
// "open_path" {"path"}: the desktop's opener started on the path.
Reply open_path(Call& call);
// The four that do nothing on the desktop.
Reply input_hardware(Call& call);
Reply photo_access(Call& call);
Reply set_system_bars_hidden(Call& call);
Reply open_app_settings(Call& call);
Reply open_all_files_settings(Call& call);

// A colour as remember_window_ground takes it: an optional "#" and 3, 6 or
// 8 hexadecimal digits (3 stand for doubled digits; the last two of 8 are
// alpha, dropped). The parser's complaint otherwise.
std::expected<std::array<std::uint8_t, 3>, std::string> parse_hex_colour(std::string_view text);

// The environment the desktop opener gets ("NAME=value" entries): when
// `appdir` (APPDIR, an AppImage's mount) is set and not empty once trailing
// "/" are taken off, every UTF-8 variable whose value has a ":"-separated
// part equal to it or inside it keeps only its other non-empty parts, and
// is left out when none is left. Other variables pass unchanged.
std::vector<std::string> opener_environment(std::span<const std::string> environment,
                                            std::optional<std::string_view> appdir);

// What open_path hands the opener for `path`, or the refusal text: the
// path must be absolute and exist ("{path} is not there any more"); a
// folder opens itself; a regular file opens itself only when it has no
// execute bit and its content type is an image, otherwise its folder
// opens; anything else is refused "could not open {path}: …".
std::expected<std::filesystem::path, std::string> opener_target(const std::filesystem::path& path);

}  // namespace quillmere_lib::commands
