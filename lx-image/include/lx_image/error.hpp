// The image library's error. It converts into the core error as a Message
// holding its display text, so an image I/O error reads like a core one.
#pragma once

#include <expected>
#include <string>

#include "lx_core/error.hpp"

namespace lx_image {

namespace errors {
struct Codec {
  std::string text;  // the codec's own text
};
struct RawDecode {
  std::string text;
};
}  // namespace errors

class Error : public lx_core::error::ErrorShape<Error, lx_core::error::Io, errors::Codec, errors::RawDecode,
                                                 lx_core::error::Message> {
 public:
  using Codec = errors::Codec;
  using RawDecode = errors::RawDecode;
  enum class Kind { Io, Codec, RawDecode, Message };

  using ErrorShape::ErrorShape;

  static Error codec(std::string text) { return Error(Codec{std::move(text)}); }
  static Error raw_decode(std::string text) { return Error(RawDecode{std::move(text)}); }

  // "image error: {}", "raw decode error: {}" (Io and Message: see
  // lx_core::error::ErrorShape).
  static std::string text(const Codec& c);
  static std::string text(const RawDecode& r);

  // The core error this becomes where image work enters the core.
  operator lx_core::error::Error() const { return lx_core::error::Error::message(to_string()); }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace lx_image
