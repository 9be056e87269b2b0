#include "lx_core/error.hpp"

#include "lx_core/text.hpp"

namespace lx_core::error {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const Database& d) { return fmt::format("database error: {}", d.message); },
          [](const Io& io) {
            return fmt::format("io error on {}: {}", text::utf8_lossy(io.path.native()), io.source.message());
          },
          [](const Json& j) { return fmt::format("json error: {}", j.error.to_string()); },
          [](const Cancelled&) { return std::string("job cancelled"); },
          [](const Message& m) { return m.text; },
      },
      v_);
}

}  // namespace lx_core::error

namespace lx_core::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace lx_core::json
