/*
 * Decides which commands a page may run. A constant table of permissions is flattened once by
 * page_authority into a map from full command name to grants, and gate looks up that map for each
 * message the page channel receives. A grant ties a command to a kind of page and to window
 * labels, and a name without an admitting grant is refused, except that a local page's application
 * commands normally pass without a lookup.
 */
#include "quillmere_lib/shell/authority.hpp"

#include <span>

namespace quillmere_lib::shell {
namespace {

// One permission of the shell's catalogue: the commands it allows.
struct Permission {
  std::string_view plugin;  // command-name part: "window", "dialog", ...
  std::string_view id;
  // A view of one of the constant arrays below, so those arrays need static storage.
  std::span<const std::string_view> commands;
};

// The default sets of the core plugins, which "core:default" groups.
constexpr std::string_view kApp[] = {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                     "supports_multiple_windows", "version", "shell_version"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {"append", "create_default", "get", "insert", "is_checked", "is_enabled",
                                      "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                      "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                      "set_text", "text"};
constexpr std::string_view kPath[] = {"basename", "dirname", "extname", "is_absolute",
                                      "join", "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
// Not in kWindow, so without this separate grant the page could ask whether it is full screen but
// not change it.
constexpr std::string_view kSetFullscreen[] = {"set_fullscreen"};
// Also listed in kWindow, so "plugin:window|is_fullscreen" ends up with two grants, and either one
// admits it.
constexpr std::string_view kIsFullscreen[] = {"is_fullscreen"};
constexpr std::string_view kSetZoom[] = {"set_webview_zoom"};
constexpr std::string_view kMessage[] = {"message"};
constexpr std::string_view kOpen[] = {"open"};
constexpr std::string_view kSave[] = {"save"};

// What the page is granted, in order: the core default set (the nine core
// default sets), the two full-screen commands, the web-view zoom, and the
// dialog plugin's default set. No deny permission is granted.
constexpr Permission kGranted[] = {
    {"app", "default", kApp},
    {"event", "default", kEvent},
    {"image", "default", kImage},
    {"menu", "default", kMenu},
    {"path", "default", kPath},
    {"resources", "default", kResources},
    {"tray", "default", kTray},
    {"webview", "default", kWebview},
    {"window", "default", kWindow},
    {"window", "allow-set-fullscreen", kSetFullscreen},
    {"window", "allow-is-fullscreen", kIsFullscreen},
    {"webview", "allow-set-webview-zoom", kSetZoom},
    {"dialog", "allow-message", kMessage},
    {"dialog", "allow-open", kOpen},
    {"dialog", "allow-save", kSave},
};

// Has to equal the label build_context gives the window; otherwise gate refuses every built-in
// command.
constexpr std::string_view kMainWindow = "main";
// Marks the shell's own commands. Shell::Impl::run_builtin skips these 7 characters by number, so
// a change of length must be made there too.
constexpr std::string_view kBuiltinPrefix = "plugin:";

// Labels are compared whole, with no wildcards, and a grant with an empty window list admits no
// window.
bool admits(const CommandGrant& grant, PageKind page, std::string_view window) {
  if (grant.page != page) return false;
  for (const std::string& pattern : grant.windows)
    if (pattern == window) return true;
  return false;
}

}  // namespace

PageAuthority page_authority() {
  PageAuthority authority;
  for (const Permission& p : kGranted) {
    for (std::string_view command : p.commands) {
      // "window" and "title" give "plugin:window|title"; run_builtin splits the name again at the
      // bar.
      std::string name = std::string(kBuiltinPrefix) + std::string(p.plugin) + "|" + std::string(command);
      // Grants are not merged: a command granted twice holds two grants.
      authority.allowed[std::move(name)].push_back(
          CommandGrant{PageKind::Local, {std::string(kMainWindow)}, {}, std::nullopt});
    }
  }
  return authority;
}

// Passing the gate does not mean a command exists: "plugin:tray|new" is granted, yet run_builtin
// answers it with "not found".
GateDecision gate(const PageAuthority& authority, std::string_view name, PageKind page, std::string_view window) {
  const bool builtin = name.starts_with(kBuiltinPrefix);
  // This shortcut ignores the window label. With gate_app_commands set, or for a page that is not
  // local, an application command needs a grant in the map like any other.
  if (!builtin && page == PageKind::Local && !authority.gate_app_commands) return {GateDecision::Kind::Dispatch, {}};
  if (const auto it = authority.allowed.find(std::string(name)); it != authority.allowed.end()) {
    // One admitting grant is enough, so the order of grants does not matter.
    for (const CommandGrant& grant : it->second) {
      if (admits(grant, page, window))
        return {builtin ? GateDecision::Kind::RunBuiltin : GateDecision::Kind::Dispatch, {}};
    }
  }
  // An unknown name and a known one from the wrong page or window get the same text, which
  // on_message hands back to the page as the error.
  return {GateDecision::Kind::Refuse, "Command " + std::string(name) + " not allowed by ACL"};
}

}  // namespace quillmere_lib::shell
