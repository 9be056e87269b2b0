// The core library's error. Every fallible core operation answers
// std::expected<T, Error>; the image and model libraries' errors convert
// into it (as a Message with their display text) where their work enters
// the core. The display text is a short phrase naming the cause; the
// application turns it into a sentence for the user.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "lx_core/json_error.hpp"

namespace lx_core::error {

class Error {
 public:
  // SQLite's error: its result code and its own text (sqlite3_errmsg, or
  // sqlite3_errstr when the connection has none).
  struct Database {
    int code = 0;
    std::string message;
  };
  // An operating-system failure on `path`.
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Json {
    json::JsonError error;
  };
  struct Cancelled {};
  struct Message {
    std::string text;
  };

  enum class Kind { Database, Io, Json, Cancelled, Message };

  static Error database(int code, std::string message) { return Error(Database{code, std::move(message)}); }
  static Error io(std::filesystem::path path, std::error_code source) {
    return Error(Io{std::move(path), source});
  }
  // An Io error from an errno value, the usual case after a failed system call.
  static Error io_errno(std::filesystem::path path, int errnum) {
    return io(std::move(path), std::error_code(errnum, std::generic_category()));
  }
  static Error json(json::JsonError error) { return Error(Json{std::move(error)}); }
  static Error cancelled() { return Error(Cancelled{}); }
  static Error message(std::string text) { return Error(Message{std::move(text)}); }

  Error(json::JsonError error) : v_(Json{std::move(error)}) {}  // NOLINT: implicit by design

  // Out of line: every Result copies, moves and destroys errors, and the
  // variant's inline forms in each source cost more to compile than a call.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_cancelled() const noexcept { return kind() == Kind::Cancelled; }

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }

  // The display text: "database error: {}", "io error on {path}: {os text}",
  // "json error: {}", "job cancelled", or a message unchanged. Never fails.
  std::string to_string() const;

 private:
  using Variant = std::variant<Database, Io, Json, Cancelled, Message>;
  template <class V>
    requires(std::same_as<V, Database> || std::same_as<V, Io> || std::same_as<V, Json> || std::same_as<V, Cancelled> || std::same_as<V, Message>)
  explicit Error(V v) : v_(std::move(v)) {}
  Variant v_;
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
