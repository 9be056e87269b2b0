// The shape every library error shares: a kind (which alternative it
// holds), a display text, and two alternatives every library has, an
// operating-system failure on a path (Io) and a plain message. The core
// error, the image library's and the model library's are each an ErrorShape
// over their own list of alternatives; each library writes the display
// texts of its own alternatives and nothing else.
//
// A library error derives as
//   class Error : public lx_core::error::ErrorShape<Error, Io, Codec, ..., Message>
// (its own alternatives declared before it, and named inside it), inherits
// the constructors, and declares `enum class Kind` in the order of its
// alternatives and `static std::string text(const A&)` for each alternative
// A of its own.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace lx_core::error {

// An operating-system failure on `path`.
struct Io {
  std::filesystem::path path;
  std::error_code source;
};

// A text shown as it is.
struct Message {
  std::string text;
};

// "io error on {path}: {the system's text}", the path's ill-formed UTF-8
// shown as U+FFFD.
std::string io_text(const Io& io);

template <class Self, class... Alternatives>
class ErrorShape {
 public:
  using Io = error::Io;
  using Message = error::Message;

  template <class V>
    requires(std::same_as<V, Alternatives> || ...)
  explicit ErrorShape(V v) : v_(std::move(v)) {}

  static Self io(std::filesystem::path path, std::error_code source) { return Self(Io{std::move(path), source}); }
  // An Io error from an errno value, the usual case after a failed system call.
  static Self io_errno(std::filesystem::path path, int errnum) {
    return io(std::move(path), std::error_code(errnum, std::generic_category()));
  }
  static Self message(std::string text) { return Self(Message{std::move(text)}); }

  auto kind() const noexcept { return static_cast<typename Self::Kind>(v_.index()); }

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }

  // The display text: Io and Message as above, every other alternative as
  // its library writes it. Never fails.
  std::string to_string() const {
    return std::visit(
        []<class A>(const A& a) -> std::string {
          if constexpr (std::is_same_v<A, Io>) {
            return io_text(a);
          } else if constexpr (std::is_same_v<A, Message>) {
            return a.text;
          } else {
            return Self::text(a);
          }
        },
        v_);
  }

 protected:
  std::variant<Alternatives...> v_;
};

}  // namespace lx_core::error
