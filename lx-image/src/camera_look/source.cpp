// The look of a photograph: our develop against each picture the camera
// rendered from the same exposure (its JPEG, or the preview kept with the
// RAW), opened lazily one at a time until one yields a look.
#include <string>

#include "lx_core/log.hpp"
#include "lx_image/camera_look.hpp"
#include "lx_image/decode.hpp"

namespace lx_image::camera_look {
namespace {

constexpr std::string_view kTarget = "lx_image::camera_look";
// A develop shorter than this on its long side is too small to measure.
constexpr std::uint32_t kLeastSide = 64;

}  // namespace

WithLens with_lens(const RgbImage& ours, const RgbImage& camera, std::string_view name, bool measure_lens) {
  WithLens out;
  Solved& solved = out.solved;
  solved.look = fit_detail(ours, camera);
  solved.how = LookHow::Fitted;
  if (!solved.look) {
    lx_core::log::info(kTarget, "camera look: {} could not be read as a pair, matching histograms instead", name);
    solved.look = LookLut::solve(ours, camera);
    solved.how = LookHow::Matched;
  }
  if (solved.look->is_plain()) {
    lx_core::log::info(kTarget, "camera look: {} renders this frame as we develop it, so it carries no look", name);
    out.plain = true;
    return out;
  }
  lx_core::log::info(kTarget, "camera look {} against {}", how_text(solved.how), name);
  if (measure_lens) {
    solved.lens = lens_fit::solve(ours, camera);
    if (solved.lens)
      lx_core::log::info(kTarget, "lens: the camera corrected {:+.1f} of distortion (peak {:.3f}) against {}",
                         solved.lens->distortion, solved.lens->peak, name);
  }
  return out;
}

Solved for_source(bool already_rendered, const RgbImage& ours, const std::vector<std::filesystem::path>& targets) {
  if (already_rendered) return Solved{std::nullopt, std::nullopt, LookHow::AlreadyRendered};
  if (std::max(ours.width, ours.height) < kLeastSide) {
    lx_core::log::debug(kTarget, "no camera look from a {}x{} source: too small to measure", ours.width, ours.height);
    return Solved{std::nullopt, std::nullopt, LookHow::NoTarget};
  }
  std::optional<Solved> first_plain;
  for (const auto& path : targets) {
    auto decoded = decode::decode_file(path);
    if (!decoded) {
      lx_core::log::debug(kTarget, "no camera look from {}: {}", path.string(), decoded.error().to_string());
      continue;
    }
    const std::uint16_t orientation = decode::jpeg_orientation(path).value_or(1);
    const RgbImage camera = to_rgb8(decode::apply_orientation(std::move(*decoded), orientation));
    WithLens tried = with_lens(ours, camera, path.string(), true);
    if (!tried.plain) return std::move(tried.solved);
    if (!first_plain) first_plain = std::move(tried.solved);
  }
  if (first_plain) {
    lx_core::log::info(kTarget, "no camera look: every target renders this frame as we develop it");
    return std::move(*first_plain);
  }
  lx_core::log::info(kTarget, "no camera look: nothing to match toward");
  return Solved{std::nullopt, std::nullopt, LookHow::NoTarget};
}

}  // namespace lx_image::camera_look
