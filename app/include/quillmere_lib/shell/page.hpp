// The page, embedded in the program when it is built: the document with its
// inline start-up script, one script module and one style sheet, each kept
// Brotli-compressed and unpacked when the shell serves it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere_lib::shell {

struct EmbeddedFile {
  std::string_view path;          // from the root: "/index.html", "/assets/index-<hash>.js"
  std::string_view content_type;  // "text/html", ...
  std::size_t size;               // unpacked
  std::span<const unsigned char> brotli;
};

// Generated from the page build.
std::span<const EmbeddedFile> embedded_files();
// The SHA-256 script-source expression of the inline start-up script.
std::string_view embedded_script_hash();

// The policy the document is served with: nothing may leave the page but
// requests to the "photo" scheme; images come from the page, that scheme,
// data: and blob:; scripts from the page and the one inline start-up script
// named by `script_hash` (its 'sha256-…' source expression); styles from
// the page, inline allowed; nothing else.
std::string content_security_policy(std::string_view script_hash);

// The file for a request path: "" and "/" mean "/index.html", and a path
// without its leading slash is the same file. Nullptr when absent.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);
// The unpacked bytes; nullopt when the data is damaged.
std::optional<std::string> unpack(const EmbeddedFile& file);

}  // namespace quillmere_lib::shell
