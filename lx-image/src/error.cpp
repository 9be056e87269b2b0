/*
 * Turns image errors into message text, with a prefix telling codec from raw failures.
 */
#include "lx_image/error.hpp"

#include <fmt/format.h>

namespace lx_image {

std::string Error::text(const Codec& c) { return fmt::format("image error: {}", c.text); }
std::string Error::text(const RawDecode& r) { return fmt::format("raw decode error: {}", r.text); }

}  // namespace lx_image
