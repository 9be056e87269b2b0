/*
 * Turns errors into readable text and gives Error its out-of-line copy, move and destroy
 * operations.
 */
#include "lx_core/error.hpp"

#include "lx_core/text.hpp"

namespace lx_core::error {

std::string io_text(const Io& io) {
  return fmt::format("io error on {}: {}", text::utf8_lossy(io.path.native()), io.source.message());
}

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

std::string Error::text(const Database& d) { return fmt::format("database error: {}", d.message); }
std::string Error::text(const Json& j) { return fmt::format("json error: {}", j.error.to_string()); }
std::string Error::text(const Cancelled&) { return "job cancelled"; }

}  // namespace lx_core::error

namespace lx_core::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace lx_core::json
