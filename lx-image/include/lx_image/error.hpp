// The image library's error. It converts into the core error as a Message
// holding its display text, so an image I/O error reads like a core one.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "lx_core/error.hpp"

namespace lx_image {

class Error {
 public:
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Codec {
    std::string text;  // the codec's own text
  };
  struct RawDecode {
    std::string text;
  };
  struct Message {
    std::string text;
  };
  enum class Kind { Io, Codec, RawDecode, Message };

  static Error io(std::filesystem::path path, std::error_code source) { return Error(Io{std::move(path), source}); }
  static Error io_errno(std::filesystem::path path, int errnum) {
    return io(std::move(path), std::error_code(errnum, std::generic_category()));
  }
  static Error codec(std::string text) { return Error(Codec{std::move(text)}); }
  static Error raw_decode(std::string text) { return Error(RawDecode{std::move(text)}); }
  static Error message(std::string text) { return Error(Message{std::move(text)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }

  // "io error on {path}: {os text}", "image error: {}", "raw decode error: {}",
  // or a message unchanged.
  std::string to_string() const;

  // The core error this becomes where image work enters the core.
  operator lx_core::error::Error() const { return lx_core::error::Error::message(to_string()); }

 private:
  template <class V>
    requires(std::same_as<V, Io> || std::same_as<V, Codec> || std::same_as<V, RawDecode> || std::same_as<V, Message>)
  explicit Error(V v) : v_(std::move(v)) {}
  std::variant<Io, Codec, RawDecode, Message> v_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lx_image
