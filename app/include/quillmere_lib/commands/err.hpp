// The error convention: every failure of a library operation inside a
// command becomes one sentence for the user.
//
// The failure's display text (the raw text) goes through the humaniser;
// when the sentence differs from the raw text, the raw text alone is logged
// at warning level under "quillmere_lib::commands", so the cause stays in
// the developer log while the page shows the sentence.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "lx_core/error.hpp"
#include "lx_image/error.hpp"
#include "quillmere_lib/commands/reply.hpp"

namespace quillmere_lib::commands {

std::string err(const lx_core::Error& e);
std::string err(const lx_image::Error& e);
std::string err(std::string_view text);
// An input/output failure outside the libraries (std::filesystem, streams).
std::string err(const std::error_code& e);
std::string err(const std::filesystem::filesystem_error& e);
// Any other error with a display text (the model library's, for one).
template <class E>
  requires requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
  }
std::string err(const E& e) {
  return err(std::string_view(e.to_string()));
}

}  // namespace quillmere_lib::commands
