// The model library's error. It converts into the core error as a Message
// holding its display text.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "lx_core/error.hpp"

namespace lx_ml {

class Error {
 public:
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Image {
    std::string text;  // the image codec's own text
  };
  struct Download {
    std::string text;
  };
  struct Checksum {
    std::string what;  // what failed the digest check
  };
  struct Runtime {
    std::string text;  // ONNX Runtime's own text
  };
  struct Message {
    std::string text;
  };
  enum class Kind { Io, Image, Download, Checksum, Runtime, Message };

  static Error io(std::filesystem::path path, std::error_code source) { return Error(Io{std::move(path), source}); }
  static Error io_errno(std::filesystem::path path, int errnum) {
    return io(std::move(path), std::error_code(errnum, std::generic_category()));
  }
  static Error image(std::string text) { return Error(Image{std::move(text)}); }
  static Error download(std::string text) { return Error(Download{std::move(text)}); }
  static Error checksum(std::string what) { return Error(Checksum{std::move(what)}); }
  static Error runtime(std::string text) { return Error(Runtime{std::move(text)}); }
  static Error message(std::string text) { return Error(Message{std::move(text)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }

  // "io error on {path}: {os text}", "image error: {}", "model download
  // failed: {}", "checksum mismatch for {}", "onnx runtime error: {}", or a
  // message unchanged.
  std::string to_string() const;

  operator lx_core::error::Error() const { return lx_core::error::Error::message(to_string()); }

 private:
  template <class V>
    requires(std::same_as<V, Io> || std::same_as<V, Image> || std::same_as<V, Download> || std::same_as<V, Checksum> || std::same_as<V, Runtime> || std::same_as<V, Message>)
  explicit Error(V v) : v_(std::move(v)) {}
  std::variant<Io, Image, Download, Checksum, Runtime, Message> v_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lx_ml
