#include "lx_ml/error.hpp"

#include <fmt/format.h>

#include "lx_core/text.hpp"

namespace lx_ml {

std::string Error::to_string() const {
  switch (kind()) {
    case Kind::Io: {
      const Io& io = std::get<Io>(v_);
      return fmt::format("io error on {}: {}", lx_core::text::utf8_lossy(io.path.native()), io.source.message());
    }
    case Kind::Image:
      return fmt::format("image error: {}", std::get<Image>(v_).text);
    case Kind::Download:
      return fmt::format("model download failed: {}", std::get<Download>(v_).text);
    case Kind::Checksum:
      return fmt::format("checksum mismatch for {}", std::get<Checksum>(v_).what);
    case Kind::Runtime:
      return fmt::format("onnx runtime error: {}", std::get<Runtime>(v_).text);
    case Kind::Message:
      return std::get<Message>(v_).text;
  }
  return {};
}

}  // namespace lx_ml
