#include "quillmere_lib/setup.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "lx_core/files.hpp"
#include "lx_core/log.hpp"
#include "lx_core/product.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/window_showing.hpp"
#include "quillmere_lib/zoom.hpp"

namespace quillmere_lib {
namespace {

std::string trim(std::string s) {
  constexpr const char* ws = " \t\n\r\f\v";
  s.erase(0, s.find_first_not_of(ws));
  const auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

[[noreturn]] void fatal_path(const shell::Handle& app, const SetupOptions& options, const std::filesystem::path& dir,
                             const std::string& failure) {
  const std::string message = preflight::data_dir_message(dir, failure);
  lx_core::log::error("quillmere_lib", "{}", message);
  app->message_dialog(std::string(kCannotStartTitle), message);
  options.exit(kSetupFailedStatus);
  std::exit(kSetupFailedStatus);  // an exit hook that came back
}

}  // namespace

std::filesystem::path data_dir() {
  static const std::filesystem::path dir = lx_core::product::data_dir();
  return dir;
}

std::expected<void, std::string> check_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + " could not be created: " + ec.message());
  // Without a home directory the data directory falls back to a folder that
  // everyone may create in (the temporary directory). A folder of that name
  // made there by someone else, or a link planted there, would hand them the
  // user's libraries: refuse it.
  struct stat parent {}, self {};
  if (::stat(dir.parent_path().c_str(), &parent) == 0 && (parent.st_mode & S_IWOTH) != 0 &&
      ::lstat(dir.c_str(), &self) == 0 && (S_ISLNK(self.st_mode) || self.st_uid != ::geteuid())) {
    return std::unexpected(dir.string() + " belongs to another user of this machine");
  }
  const auto probe = dir / ".quillmere-write-probe";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    const int err = errno;
    if (!out) return std::unexpected(dir.string() + " is not writable: " + std::strerror(err));
    out << '1';
    out.flush();
    if (!out) return std::unexpected(dir.string() + " is not writable: " + std::strerror(errno));
  }
  std::filesystem::remove(probe, ec);  // whether it went does not matter
  return {};
}

std::optional<shell::Rgba> read_window_ground(const std::filesystem::path& dir) {
  const auto text = lx_core::files::read_file(dir / "window-ground");
  if (!text) return std::nullopt;
  return shell::parse_colour(trim(*text));
}

void setup_step(const shell::Handle& app, const SetupOptions& options) {
  const std::filesystem::path dir = options.data_dir.empty() ? data_dir() : options.data_dir;
  const std::vector<std::string> labels = app->window_labels();
  if (labels.empty()) lx_core::log::error("quillmere_lib", "no window to show");
  for (const std::string& label : labels) {
    // Read again for every window, as the page may have changed it.
    const auto ground = read_window_ground(dir);
    if (!ground) continue;
    if (auto set = app->set_background(label, *ground); !set)
      lx_core::log::warn("quillmere_lib", "could not set the window ground: {}", set.error());
  }
  // Listed afresh: the zoom is held on every web-view window there is now.
  for (const std::string& label : app->window_labels()) zoom::hold(app, label);
  start_show_window_thread(app, options.show_wait);

  SetupPaths paths;
  if (auto resources = app->resource_dir()) {
    paths.installed_models = *resources / "data" / "models";
  } else {
    lx_core::log::warn("quillmere_lib", "no resource directory ({}); models will be looked for in the user directory only",
                       resources.error());
  }
  paths.data_dir = dir;
  if (auto checked = check_data_dir(paths.data_dir); !checked) fatal_path(app, options, paths.data_dir, checked.error());
  // What a write killed half-way left (a settings file, the library list):
  // only the writer's own hidden temporaries of processes that have ended.
  lx_core::files::sweep_temporaries(paths.data_dir);
  if (options.build_state) {
    if (auto built = options.build_state(app, paths); !built) fatal_path(app, options, paths.data_dir, built.error());
  }
}

}  // namespace quillmere_lib
