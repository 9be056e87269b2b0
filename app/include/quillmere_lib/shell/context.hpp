// The application context: who the application is, its one window, where
// its page comes from, its icon, its security switches and what the page
// may call. Constants of the program, assembled once at start-up on a
// thread of its own and handed whole to the shell; read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillmere_lib/shell/authority.hpp"
#include "quillmere_lib/shell/page.hpp"

namespace quillmere_lib::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowConfig {
  std::string label;
  std::string url;  // from the root of the embedded page
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  bool visible = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, decorations = true;
  bool fullscreen = false;
  Rgba background;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct Security {
  // Served with the document: the page may connect only to the "photo"
  // scheme and load only its own scripts (see page.hpp).
  std::string content_security_policy;
  bool asset_protocol = false;           // local files cannot be shown in the page
  std::vector<std::string> asset_scope;  // empty
};

struct PackageInfo {
  std::string name;
  struct { int major, minor, patch; } version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  Security security;
  PackageInfo package;
  std::vector<std::uint8_t> window_icon;  // 32 x 32 RGBA, rows from the top
  PageAuthority authority;
  std::span<const EmbeddedFile> assets;
};

// The record, from the embedded asset set. Reads no file.
AppContext build_context(std::span<const EmbeddedFile> assets);

// The 32 x 32 window icon (shell/icon.hpp's drawing): a tile in the
// window's ground with rounded corners, bearing the mark in orange.
std::vector<std::uint8_t> window_icon();

}  // namespace quillmere_lib::shell
