/*
 * Checks the table of permissions for page commands and the gate that applies it. Each test builds
 * the table with page_authority() and passes it to gate() along with a command name, the kind of
 * page and a window label. The decision comes back as RunBuiltin, Dispatch or Refuse, and a
 * refusal carries a text for the caller. Granted plugin commands run as built in, while names
 * without the plugin prefix are passed on from the local page.
 */
#include "quillmere_lib/shell/authority.hpp"

#include <gtest/gtest.h>

namespace quillmere_lib::shell {
namespace {

using K = GateDecision::Kind;

TEST(PageAuthority, HoldsExactly97NamesAnd98GrantsAllForTheMainWindowOfTheLocalPage) {
  const PageAuthority a = page_authority();
  EXPECT_EQ(a.allowed.size(), 97u);
  // Grants are counted apart from names because a name may hold several: 96 names with one grant
  // and is_fullscreen with two make 98.
  std::size_t grants = 0;
  for (const auto& [name, list] : a.allowed) {
    grants += list.size();
    for (const CommandGrant& g : list) {
      EXPECT_EQ(g, (CommandGrant{PageKind::Local, {"main"}, {}, std::nullopt})) << name;
    }
  }
  EXPECT_EQ(grants, 98u);
  EXPECT_EQ(a.allowed.at("plugin:window|is_fullscreen").size(), 2u);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_FALSE(a.gate_app_commands);
}

TEST(PageAuthority, GrantsEveryNamedCommandPerPlugin) {
  const PageAuthority a = page_authority();
  // These counts add up to the 97 names of the first test, so a new grant has to be entered in
  // both places.
  const std::map<std::string, std::size_t> per_plugin_expected = {
      {"app", 8},  {"dialog", 3}, {"event", 4},  {"image", 5},    {"menu", 22},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 5}, {"window", 29}};
  std::map<std::string, std::size_t> per_plugin;
  for (const auto& [name, list] : a.allowed) {
    const auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    // The prefix "plugin:" is seven characters long. In "plugin:dialog|open" the bar stands at 13,
    // so six characters from index 7 give "dialog".
    ++per_plugin[name.substr(7, bar - 7)];
    // Every granted name runs from the own page in the main window...
    EXPECT_EQ(gate(a, name, PageKind::Local, "main").kind, K::RunBuiltin) << name;
    // ...and from nowhere else.
    EXPECT_EQ(gate(a, name, PageKind::Remote, "main").kind, K::Refuse) << name;
    EXPECT_EQ(gate(a, name, PageKind::Local, "other").kind, K::Refuse) << name;
  }
  EXPECT_EQ(per_plugin, per_plugin_expected);
  for (const char* name : {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message",
                           "plugin:window|set_fullscreen", "plugin:window|is_fullscreen",
                           "plugin:webview|set_webview_zoom", "plugin:event|listen", "plugin:event|unlisten",
                           "plugin:window|internal_toggle_maximize", "plugin:path|resolve_directory"}) {
    EXPECT_TRUE(a.allowed.contains(name)) << name;
  }
}

TEST(PageGate, RefusesWithTheExactTextAndMatchesNamesExactly) {
  const PageAuthority a = page_authority();
  // The list mixes ungranted commands of known plugins with near misses of granted ones: another
  // letter case, a trailing space, a missing bar. A lookup that trimmed or folded names would let
  // some of them through.
  for (const char* name :
       {"plugin:window|set_title", "plugin:window|close", "plugin:window|destroy", "plugin:window|minimize",
        "plugin:window|maximize", "plugin:window|toggle_maximize", "plugin:window|show", "plugin:window|hide",
        "plugin:window|create", "plugin:window|start_dragging", "plugin:webview|create_webview_window",
        "plugin:webview|print", "plugin:app|app_hide", "plugin:app|app_show", "plugin:app|set_app_theme",
        "plugin:Window|set_fullscreen", "plugin:window|Set_fullscreen", "plugin:dialog|open ", "plugin:",
        "plugin:window", "plugin:fs|read_file", "plugin:dialog|ask"}) {
    const GateDecision d = gate(a, name, PageKind::Local, "main");
    EXPECT_EQ(d.kind, K::Refuse) << name;
    EXPECT_EQ(d.error, "Command " + std::string(name) + " not allowed by ACL");
  }
}

TEST(PageGate, ApplicationCommandsPassOnlyFromTheOwnPage) {
  const PageAuthority a = page_authority();
  // The gate does not ask whether an application command exists, so even the empty name is
  // dispatched. "PLUGIN:x|y" counts as an application command because the prefix is matched by
  // case.
  for (const char* name : {"list_libraries", "interface_painted", "no_such_command", "", "PLUGIN:x|y"}) {
    EXPECT_EQ(gate(a, name, PageKind::Local, "main").kind, K::Dispatch) << name;
    const GateDecision remote = gate(a, name, PageKind::Remote, "main");
    EXPECT_EQ(remote.kind, K::Refuse) << name;
    EXPECT_EQ(remote.error, "Command " + std::string(name) + " not allowed by ACL");
  }
}

}  // namespace
}  // namespace quillmere_lib::shell
