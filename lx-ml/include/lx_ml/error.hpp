// The model library's error. It converts into the core error as a Message
// holding its display text.
#pragma once

#include <expected>
#include <string>

#include "lx_core/error.hpp"

namespace lx_ml {

namespace errors {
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
}  // namespace errors

class Error : public lx_core::error::ErrorShape<Error, lx_core::error::Io, errors::Image, errors::Download,
                                                 errors::Checksum, errors::Runtime, lx_core::error::Message> {
 public:
  using Image = errors::Image;
  using Download = errors::Download;
  using Checksum = errors::Checksum;
  using Runtime = errors::Runtime;
  enum class Kind { Io, Image, Download, Checksum, Runtime, Message };

  using ErrorShape::ErrorShape;

  static Error image(std::string text) { return Error(Image{std::move(text)}); }
  static Error download(std::string text) { return Error(Download{std::move(text)}); }
  static Error checksum(std::string what) { return Error(Checksum{std::move(what)}); }
  static Error runtime(std::string text) { return Error(Runtime{std::move(text)}); }

  // "image error: {}", "model download failed: {}", "checksum mismatch for
  // {}", "onnx runtime error: {}" (Io and Message: see
  // lx_core::error::ErrorShape).
  static std::string text(const Image& i);
  static std::string text(const Download& d);
  static std::string text(const Checksum& c);
  static std::string text(const Runtime& r);

  operator lx_core::error::Error() const { return lx_core::error::Error::message(to_string()); }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lx_ml
