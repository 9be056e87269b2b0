#include "lx_image/error.hpp"

#include <fmt/format.h>

#include "lx_core/text.hpp"

namespace lx_image {

std::string Error::to_string() const {
  switch (kind()) {
    case Kind::Io: {
      const Io& io = std::get<Io>(v_);
      return fmt::format("io error on {}: {}", lx_core::text::utf8_lossy(io.path.native()), io.source.message());
    }
    case Kind::Codec:
      return fmt::format("image error: {}", std::get<Codec>(v_).text);
    case Kind::RawDecode:
      return fmt::format("raw decode error: {}", std::get<RawDecode>(v_).text);
    case Kind::Message:
      return std::get<Message>(v_).text;
  }
  return {};
}

}  // namespace lx_image
