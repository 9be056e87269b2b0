// The photograph's fitted camera look.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_image/lens_fit.hpp"

namespace lx_image::camera_look {

class LookLut {
 public:
  // Applies the look to an 8-bit frame in place; strength and smoothing in
  // percent (the edit's camera_look and camera_look_smooth).
  void apply_with(RgbImage& frame, float strength, float smoothing) const;
  // Three tables of 256 levels (R, G, B) taking a picture that carries the
  // full look to the look at `strength` percent.
  std::array<std::array<std::uint8_t, 256>, 3> undo_to(float strength) const;
};

// How a look was obtained, in this order.
enum class LookHow : std::uint8_t { Fitted = 0, Matched = 1, NoTarget = 2, AlreadyRendered = 3 };

// "fitted", "matched", "no-target", "already-rendered".
std::string_view how_text(LookHow how) noexcept;

// The outcome of fitting one photograph's look.
struct Solved {
  std::optional<LookLut> look;
  std::optional<lens_fit::Fit> lens;  // the distortion the camera's rendering corrected
  LookHow how = LookHow::NoTarget;
};

// Fits the look of `ours` (our develop of the photograph) towards the first
// of `targets` (camera-rendered files, in the order to try) that yields
// one. `already_rendered`: ours was decoded from a rendered file, so there
// is no look to fit. Never fails.
Solved for_source(bool already_rendered, const RgbImage& ours, const std::vector<std::filesystem::path>& targets);

}  // namespace lx_image::camera_look
