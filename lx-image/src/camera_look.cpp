// Pass-through until its own subsystem fills it in: the develop chain
// already calls apply_with in its place and under its gate; for_source
// finds no look (nothing here can fit one yet), and undo_to is the
// identity.
#include "lx_image/camera_look.hpp"

namespace lx_image::camera_look {

void LookLut::apply_with(RgbImage& /*frame*/, float /*strength*/, float /*smoothing*/) const {}

std::array<std::array<std::uint8_t, 256>, 3> LookLut::undo_to(float /*strength*/) const {
  std::array<std::array<std::uint8_t, 256>, 3> tables{};
  for (auto& t : tables)
    for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
  return tables;
}

std::string_view how_text(LookHow how) noexcept {
  switch (how) {
    case LookHow::Fitted:
      return "fitted";
    case LookHow::Matched:
      return "matched";
    case LookHow::NoTarget:
      return "no-target";
    case LookHow::AlreadyRendered:
      return "already-rendered";
  }
  return "no-target";
}

Solved for_source(bool already_rendered, const RgbImage& /*ours*/,
                  const std::vector<std::filesystem::path>& /*targets*/) {
  return Solved{std::nullopt, std::nullopt, already_rendered ? LookHow::AlreadyRendered : LookHow::NoTarget};
}

}  // namespace lx_image::camera_look
