/*
 * Looks through a device directory for a name starting with renderD, such as renderD128; a
 * directory that cannot be read counts as having none.
 */
#include "quillmere_lib/shell/painting.hpp"

#include <string_view>
#include <system_error>

namespace quillmere_lib::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace quillmere_lib::shell
