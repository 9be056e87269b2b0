// The core library's error. Every fallible core operation answers
// std::expected<T, Error>; the image and model libraries' errors convert
// into it (as a Message with their display text) where their work enters
// the core. The display text is a short phrase naming the cause; the
// application turns it into a sentence for the user.
#pragma once

#include <expected>
#include <string>

#include <fmt/format.h>

#include "lx_core/error_shape.hpp"
#include "lx_core/json_error.hpp"

namespace lx_core::error {

// SQLite's error: its result code and its own text (sqlite3_errmsg, or
// sqlite3_errstr when the connection has none).
struct Database {
  int code = 0;
  std::string message;
};
struct Json {
  json::JsonError error;
};
struct Cancelled {};

class Error : public ErrorShape<Error, Database, Io, Json, Cancelled, Message> {
 public:
  using Database = error::Database;
  using Json = error::Json;
  using Cancelled = error::Cancelled;
  enum class Kind { Database, Io, Json, Cancelled, Message };

  using ErrorShape::ErrorShape;
  Error(json::JsonError error) : ErrorShape(Json{std::move(error)}) {}  // NOLINT: implicit by design

  static Error database(int code, std::string message) { return Error(Database{code, std::move(message)}); }
  static Error json(json::JsonError error) { return Error(Json{std::move(error)}); }
  static Error cancelled() { return Error(Cancelled{}); }

  // Out of line: every Result copies, moves and destroys errors, and the
  // variant's inline forms in each source cost more to compile than a call.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  bool is_cancelled() const noexcept { return kind() == Kind::Cancelled; }

  // The display texts of the core's own kinds: "database error: {}",
  // "json error: {}", "job cancelled" (Io and Message: see ErrorShape).
  static std::string text(const Database& d);
  static std::string text(const Json& j);
  static std::string text(const Cancelled&);
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail(Error::message("..."));` style returns.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace lx_core::error

namespace lx_core {
using error::Error;
using error::Result;
}  // namespace lx_core

template <>
struct fmt::formatter<lx_core::error::Error> : fmt::formatter<std::string_view> {
  auto format(const lx_core::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
