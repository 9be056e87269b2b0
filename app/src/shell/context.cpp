/*
 * Gathers what the shell needs to start into one AppContext: the identity, the single main
 * window's configuration, package details, icon, page authority, embedded assets and content
 * security policy.
 */
#include "quillmere_lib/shell/context.hpp"

#include "quillmere_lib/shell/icon.hpp"
#include "quillmere_lib/version.hpp"

namespace quillmere_lib::shell {

std::vector<std::uint8_t> window_icon() { return {icon::kWindowIcon.begin(), icon::kWindowIcon.end()}; }

AppContext build_context(std::span<const EmbeddedFile> assets) {
  AppContext c;
  c.identity = {std::string(kProductName), std::string(kVersion), "com.dorvane.quillmere"};
  WindowConfig w;
  // The grants from page_authority name this label, and gate compares it exactly, so the two must
  // change together.
  w.label = "main";
  w.url = "index.html";
  w.title = "Quillmere";
  w.width = 1440, w.height = 900;
  w.min_width = 960, w.min_height = 600;
  w.visible = false;  // shown once the page has painted, or after the wait
  w.background = Rgba{27, 25, 23, 255};
  c.windows.push_back(std::move(w));
  c.package = {"Quillmere", {0, 6, 0}, "",
               "Batch photo processing: smart culling, key-image style editing, album slice", "quillmere"};
  c.window_icon = window_icon();
  c.authority = page_authority();
  c.assets = assets;
  c.security.content_security_policy = content_security_policy(embedded_script_hash());
  return c;
}

}  // namespace quillmere_lib::shell
