/*
 * Answers the page's requests that touch the desktop: showing the windows, remembering a window
 * colour, zooming, and opening a file or folder in another program. Handlers that need the window
 * take the shared Desktop from the call. The wanted zoom lives in zoom::WANTED, written by
 * set_interface_zoom and read by zoom_report, which asks the main loop for the actual level.
 * open_path works in three steps: opener_target picks what to open, opener_environment filters the
 * environment, and GLib starts the opener. A few requests have fixed answers on the desktop.
 */
#include "quillmere_lib/commands/window.hpp"

#include <sys/stat.h>

#include <future>

#include <gio/gio.h>

#include "lx_core/files.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/window_showing.hpp"
#include "quillmere_lib/zoom.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The operating system's text of an input/output failure.
std::string io_text(const lx_core::Error& e) {
  if (const auto* io = e.get_if<lx_core::Error::Io>()) return io->source.message();
  return e.to_string();
}

std::expected<std::shared_ptr<Desktop>, std::string> desktop(const Call& call) {
  return call.managed<Desktop>("app");
}

bool has_main_window(const shell::Handle& app) {
  for (const std::string& label : app->window_labels())
    if (label == kMainWindow) return true;
  return false;
}

// The content type GIO sees in the file (its name and first bytes), as a
// MIME type; empty when it cannot tell.
std::string content_mime_type(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::string mime;
  if (info) {
    // type belongs to info and the MIME string to this function, so the string is copied and freed
    // before info is released.
    if (const char* type = g_file_info_get_content_type(info)) {
      if (gchar* m = g_content_type_get_mime_type(type)) {
        mime = m;
        g_free(m);
      }
    }
    g_object_unref(info);
  }
  g_object_unref(file);
  return mime;
}

}  // namespace

Reply interface_painted(Call& call) {
  auto d = desktop(call);
  if (!d) return refuse(d.error());
  show_windows((*d)->app, kPaintedReason);
  return nothing();
}

// The alpha of an eight-digit colour must be valid hex but is then dropped.
std::expected<std::array<std::uint8_t, 3>, std::string> parse_hex_colour(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 3 && text.size() != 6 && text.size() != 8)
    return std::unexpected(
        std::string("Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or #ffffffff"));
  std::array<int, 8> digits{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    digits[i] = hex_digit(text[i]);
    if (digits[i] < 0) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t c = 0; c < 3; ++c) {
    // A single digit is doubled: f is 15 * 17 = 255, the same as ff, and 8 is 136, the same as 88.
    rgb[c] = text.size() == 3 ? static_cast<std::uint8_t>(digits[c] * 17)
                              : static_cast<std::uint8_t>(digits[2 * c] * 16 + digits[2 * c + 1]);
  }
  return rgb;
}

Reply remember_window_ground(Call& call) {
  auto d = desktop(call);
  if (!d) return refuse(d.error());
  auto hex = call.arg<std::string>("hex");
  if (!hex) return refuse(hex.error());
  auto rgb = parse_hex_colour(trim_ascii(*hex));
  if (!rgb) return refuse(*hex + ": " + rgb.error());
  const fs::path& dir = (*d)->data_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return refuse(ec.message());
  // Written in one form whatever came in: both FFF and #ffffffff are stored as #ffffff.
  const std::string text = fmt::format("#{:02x}{:02x}{:02x}", (*rgb)[0], (*rgb)[1], (*rgb)[2]);
  if (auto written = lx_core::files::replace_file(dir / "window-ground", text, lx_core::files::Durability::Kept);
      !written)
    return refuse(io_text(written.error()));
  return nothing();
}

Reply set_interface_zoom(Call& call) {
  auto d = desktop(call);
  if (!d) return refuse(d.error());
  auto factor = call.arg<double>("factor");
  if (!factor) return refuse(factor.error());
  const shell::Handle& app = (*d)->app;
  if (!has_main_window(app)) return refuse(std::string(kNotAWebviewWindow));
  const double wanted = zoom::clamp(*factor);
  // Stored once a main window is known to exist, and before the window is asked, so zoom_report
  // shows the wanted level even when set_zoom fails.
  zoom::WANTED.store(wanted);
  if (auto set = app->set_zoom(std::string(kMainWindow), wanted); !set) return refuse(set.error());
  return nothing();
}

Reply zoom_report(Call& call) {
  auto d = desktop(call);
  if (!d) return refuse(d.error());
  json::Value reply;
  reply.set("wanted", zoom::WANTED.load());
  // Stays null on each path without an answer: no main window, a refused post, a wait that runs
  // out or a zoom that cannot be read.
  reply.set("actual", nullptr);
  const shell::Handle& app = (*d)->app;
  if (!has_main_window(app)) return Answer{std::move(reply)};
  // The answer may come after the wait: the promise lives as long as the
  // posted task.
  auto promise = std::make_shared<std::promise<std::optional<double>>>();
  auto answer = promise->get_future();
  const bool posted = app->post([app, promise] {
    auto level = app->zoom(std::string(kMainWindow));
    // A failed read is sent as an empty value, so the waiting side ends at once instead of sitting
    // out the full wait.
    promise->set_value(level ? std::optional<double>(*level) : std::nullopt);
  });
  if (posted && answer.wait_for(kZoomReportWait) == std::future_status::ready) {
    try {
      if (const std::optional<double> level = answer.get()) reply.set("actual", *level);
    } catch (const std::future_error&) {
      // The main loop dropped the request unrun: no answer.
    }
  }
  return Answer{std::move(reply)};
}

// Takes the parts that lie under appdir out of colon-separated values. With /opt/app,
// PATH=/opt/app/bin:/usr/bin becomes PATH=/usr/bin, and a variable with nothing left is dropped
// whole. Without an appdir, and for entries with no = or not in UTF-8, the entry passes unchanged.
std::vector<std::string> opener_environment(std::span<const std::string> environment,
                                            std::optional<std::string_view> appdir) {
  // Trailing slashes go, since inside looks for the slash after root itself; an appdir of / ends
  // up empty and changes nothing.
  std::string root(appdir.value_or(""));
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const std::string& entry : environment) {
    const std::size_t eq = entry.find('=');
    if (root.empty() || eq == std::string::npos || !lx_core::text::is_utf8(entry)) {
      out.push_back(entry);
      continue;
    }
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    // The slash after the prefix matters: /opt/app/lib is inside /opt/app, /opt/app2 is not.
    auto inside = [&](std::string_view part) {
      return part == root || (part.size() > root.size() && part.starts_with(root) && part[root.size()] == '/');
    };
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      const std::size_t colon = value.find(':', start);
      parts.push_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // An untouched value keeps its empty parts as they were; they are removed only from a value
    // that is rebuilt.
    if (std::none_of(parts.begin(), parts.end(), inside)) {
      out.push_back(entry);
      continue;
    }
    std::string kept;
    for (std::string_view part : parts) {
      if (part.empty() || inside(part)) continue;
      if (!kept.empty()) kept += ':';
      kept += part;
    }
    if (!kept.empty()) out.push_back(entry.substr(0, eq + 1) + kept);
  }
  return out;
}

std::expected<fs::path, std::string> opener_target(const fs::path& path) {
  const std::string shown = lx_core::paths::display(path);
  struct stat st {};
  // stat follows links, so a link is judged by what it points to, and a dangling one counts as
  // gone.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("{} is not there any more", shown));
  if (S_ISDIR(st.st_mode)) return path;
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("could not open {}: it is neither a file nor a folder", shown));
  // The opener would run a program, a script or a launcher; only pictures
  // open themselves, everything else shows its folder.
  const bool executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  // Any one of the three execute bits is enough, and such a file shows its folder even if its
  // content is a picture.
  if (!executable && content_mime_type(path).starts_with("image/")) return path;
  return lx_core::paths::parent(path).value_or(fs::path("/"));
}

Reply open_path(Call& call) {
  auto path = call.path("path", "file or folder");
  if (!path) return refuse(path.error());
  auto target = opener_target(*path);
  if (!target) return refuse(target.error());

  const char* appdir = std::getenv("APPDIR");
  const std::vector<std::string> env =
      opener_environment(preflight::child_environment(), appdir ? std::optional<std::string_view>(appdir) : std::nullopt);
  // Pointers into env's strings, so env must outlive the spawn call. The const_cast is there
  // because GLib takes char**, and the list must end in a null pointer.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string target_text = target->native();
  char opener[] = "xdg-open";
  char* argv[] = {opener, target_text.data(), nullptr};
  // No shell; the opener's streams on /dev/null; GLib reaps the child (it
  // is started through an intermediate process that exits at once).
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_STDIN_FROM_DEV_NULL |
                                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  GError* error = nullptr;
  // The opener is looked up in the PATH of the filtered environment, not in this process's own. A
  // false result means it could not be started; how it ends afterwards is not seen.
  if (!g_spawn_async(nullptr, argv, envp.data(), flags, nullptr, nullptr, nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return refuse(fmt::format("could not open {}: {}", lx_core::paths::display(*path), why));
  }
  return nothing();
}

// Fixed answers, with no probing of the devices.
Reply input_hardware(Call&) {
  json::Value reply;
  reply.set("keyboard", true);
  reply.set("mouse", true);
  return Answer{std::move(reply)};
}

Reply photo_access(Call&) { return Answer{json::Value("files")}; }

Reply set_system_bars_hidden(Call& call) {
  // Read for its contract only: the desktop has no system bars.
  auto hidden = call.arg<bool>("hidden");
  if (!hidden) return refuse(hidden.error());
  return nothing();
}

// Both requests succeed without doing anything.
Reply open_app_settings(Call&) { return nothing(); }
Reply open_all_files_settings(Call&) { return nothing(); }

}  // namespace quillmere_lib::commands
