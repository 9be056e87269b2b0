#include "quillmere_lib/commands/library.hpp"

namespace quillmere_lib::commands {

Reply supported_extensions(Call&) {
  lx_core::json::Value list;
  for (std::string_view ext : kSupportedExtensions) list.push(ext);
  return Answer{std::move(list)};
}

}  // namespace quillmere_lib::commands
