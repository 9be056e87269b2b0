// What the edit panel asks about a photograph's tones and look: automatic
// tone proposals, the histogram of the edited proxy, and how the camera
// look was obtained. None of them stores anything.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// The answer of auto_tone: the tuned edit's tone dials and curve, and the
// engine's sentence when it left the edit alone.
struct AutoToneDto {
  float ev = 0.0f;
  float blacks = 0.0f;
  float whites = 0.0f;
  float shadows = 0.0f;
  float highlights = 0.0f;
  std::vector<lx_core::model::Point> curve;
  std::optional<std::string> declined;
};

// The answer of photo_histogram: 64 bins per channel scaled so that the
// fullest bin of all three is 1, and the luminance percentiles 1 and 99.
struct HistogramDto {
  std::vector<float> r, g, b;
  float p01 = 0.0f;
  float p99 = 0.0f;
};

// The sampling step of a developed frame: ceil(sqrt(max(1, floor(w x h /
// 300,000)))), the same across and down, which keeps the samples under
// about 600,000.
std::uint32_t histogram_step(std::uint32_t width, std::uint32_t height);
// The histogram of a developed frame, sampled at that step; luminance
// 0.2126 R + 0.7152 G + 0.0722 B on the 8-bit values as they are.
HistogramDto histogram_of(const lx_image::RgbImage& developed);

// "auto_tone" {"photoId", "mode"}: "fit" or "balance" on the proxy reduced
// to a 256-pixel long edge, through the photograph's current edit. Fails
// with "no such photo", the proxy's error, then "unknown auto-tone mode:
// {mode}", in that order.
Reply auto_tone(Call& call);
// "photo_histogram" {"photoId"}: the proxy at the edit's camera-look
// strength, developed with the current edit and measured.
Reply photo_histogram(Call& call);
// "camera_look_status" {"photoId"}: "fitted", "matched", "no-target",
// "already-rendered" as the last look fit of the photograph ended, or null
// before one.
Reply camera_look_status(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::AutoToneDto> {
  using D = quillmere_lib::commands::AutoToneDto;
  static constexpr std::string_view name = "AutoToneDto";
  static constexpr auto fields = std::tuple{
      json::field("ev", &D::ev),         json::field("blacks", &D::blacks),
      json::field("whites", &D::whites), json::field("shadows", &D::shadows),
      json::field("highlights", &D::highlights), json::field("curve", &D::curve),
      json::field("declined", &D::declined),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::HistogramDto> {
  using D = quillmere_lib::commands::HistogramDto;
  static constexpr std::string_view name = "HistogramDto";
  static constexpr auto fields = std::tuple{
      json::field("r", &D::r), json::field("g", &D::g), json::field("b", &D::b),
      json::field("p01", &D::p01), json::field("p99", &D::p99),
  };
};
