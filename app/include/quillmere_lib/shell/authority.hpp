// Which of the shell's built-in commands the page may call, from which
// window and from which kind of page, and the gate every call of the page
// passes before anything runs.
//
// The table is literal data resolved once while the context is built and
// never changed afterwards. Built-in commands are named "plugin:<plugin>|<command>"
// and run only when granted to the calling window for the calling kind of
// page. Every other name is an application command: from the application's
// own page it goes to the dispatcher unchecked; from any other page it is
// gated like a built-in command, and so refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere_lib::shell {

enum class PageKind { Local, Remote };

struct CommandGrant {
  PageKind page = PageKind::Local;
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view-label patterns (none here)
  std::optional<std::string> scope;   // none here

  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct PageAuthority {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool gate_app_commands = false;
};

// The page's grants resolved against the shell's permission catalogue.
PageAuthority page_authority();

struct GateDecision {
  enum class Kind { RunBuiltin, Dispatch, Refuse };
  Kind kind;
  std::string error;  // for Refuse: "Command {name} not allowed by ACL"
};

GateDecision gate(const PageAuthority& authority, std::string_view name, PageKind page, std::string_view window);

}  // namespace quillmere_lib::shell
