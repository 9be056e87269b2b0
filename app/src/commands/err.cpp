/*
 * Turns errors of several types into the one sentence a refused command replies with. Every
 * overload ends in the string_view one, which humanises the text.
 */
#include "quillmere_lib/commands/err.hpp"

#include "lx_core/log.hpp"
#include "quillmere_lib/humane.hpp"

namespace quillmere_lib::commands {

std::string err(std::string_view raw) {
  std::string sentence = humane::humanise(raw);
  // Logged only when the wording changed, because the raw text would otherwise be lost; an
  // unchanged sentence already carries it.
  if (sentence != raw) lx_core::log::warn("quillmere_lib::commands", "{}", raw);
  return sentence;
}

std::string err(const lx_core::Error& e) { return err(std::string_view(e.to_string())); }
std::string err(const lx_image::Error& e) { return err(std::string_view(e.to_string())); }
std::string err(const lx_core::json::JsonError& e) { return err(lx_core::Error(e)); }
std::string err(const std::error_code& e) { return err(std::string_view(e.message())); }
std::string err(const std::filesystem::filesystem_error& e) {
  // The same form as the libraries' i/o errors, so the humaniser can name
  // the path.
  if (!e.path1().empty())
    return err(std::string_view(lx_core::Error::io(e.path1(), e.code()).to_string()));
  return err(e.code());
}

}  // namespace quillmere_lib::commands
